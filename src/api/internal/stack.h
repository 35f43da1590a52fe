// The API's whole request handling as one Handler: the middlewares of
// service.h, outermost first, around the router of every route. Built once
// per server; the Handler may be called from any thread at once.
#pragma once

#include "api/http.h"
#include "api/service.h"
#include "base/logger.h"
#include "rib/store.h"

namespace vizo::api {

Handler buildHandler(rib::Store& store, const Logger& log, const Options& opts);

}  // namespace vizo::api
