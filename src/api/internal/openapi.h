// GET /v1/openapi.json: the OpenAPI 3.1 description of every endpoint, with
// a schema for each success and error body. The document is the file
// openapi.json beside this header, compiled into the binary, so the daemon
// serves exactly what its tests validate their answers against.
#pragma once

#include <string_view>

#include "api/http.h"

namespace vizo::api {

std::string_view openapiText();
void openapiDocument(Request& req, Response& res);

}  // namespace vizo::api
