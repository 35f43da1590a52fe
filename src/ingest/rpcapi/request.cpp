/*
 * Builds the request body by appending literal JSON pieces and escaped strings in order; with no
 * commands the loop adds nothing and the array stays empty.
 */
#include "ingest/rpcapi/request.h"

namespace vizo::rpcapi {

std::string encodeRequest(std::string_view id, std::string_view format,
                          const std::vector<std::string>& cmds) {
  std::string out = R"({"jsonrpc":"2.0","method":"executeCmds","id":)";
  appendJSONString(out, id);
  out += R"(,"params":[{"format":)";
  appendJSONString(out, format);
  out += R"(,"version":1,"cmds":[)";
  for (size_t i = 0; i < cmds.size(); i++) {
    if (i) out.push_back(',');
    appendJSONString(out, cmds[i]);
  }
  out += "]}]}";
  return out;
}

}  // namespace vizo::rpcapi
