// The operator's control plane under "/_velmor/" (routes, version, reset,
// ws-drop, network) and the reserved "/_replay/" mount. Installed on the
// Server when it is built; control requests run under the server lock and
// never reach the router.
//
// Thread-safety: the functions here read and change the world; call them
// with the server lock held (the front door does).
#pragma once

#include "json/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace runtime {

class Server;

// The document of GET /_velmor/version.
json::Object VersionDocument(Server& s);

// The methods a control path accepts; empty when it accepts every method.
std::vector<std::string> ControlMethods(std::string_view path);

// The label a control request is counted under ("control:" and this).
std::string ControlCountLabel(std::string_view path);

// What POST /_velmor/ws-drop expects, for its 400 answers.
inline constexpr std::string_view kWsDropShape =
    "{all: true} | {connections: [id, \xE2\x80\xA6]} | {tickers: [ticker, \xE2\x80\xA6]}, plus graceful?: bool "
    "\xE2\x80\x94 see GET /_velmor/ws";

}  // namespace runtime
