// The JSON-RPC request we send to a switch's command interface; internal to
// the package (the client builds it).
//
// Compact JSON with a fixed member order:
//   {"jsonrpc":"2.0","method":"executeCmds","id":"vizo-<unix>-<seq>",
//    "params":[{"format":"json","version":1,"cmds":["show ip bgp",...]}]}
// Strings are escaped the way switch-side tooling expects from Go clients
// (kRequestJSONString): " \ \b \f \n \r \t, other control characters, <, >,
// & and U+2028/U+2029 as \uXXXX, and invalid UTF-8 as \ufffd.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_string.h"

namespace vizo::rpcapi {

// The encoded request body.
std::string encodeRequest(std::string_view id, std::string_view format,
                          const std::vector<std::string>& cmds);

// Appends s as a JSON string literal with the request's escaping.
inline void appendJSONString(std::string& out, std::string_view s) {
  AppendJSONString(out, s, kRequestJSONString);
}

}  // namespace vizo::rpcapi
