/*
 * Answers requests with status 200 and openapiText() as JSON.
 */
#include "api/internal/openapi.h"

namespace vizo::api {

void openapiDocument(Request&, Response& res) {
  res.Header().Set("Content-Type", "application/json");
  res.WriteHeader(200);
  res.Write(openapiText());
}

}  // namespace vizo::api
