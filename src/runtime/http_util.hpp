// HTTP text helpers shared by the front door and handlers: canonical header
// names, header and query maps, percent-decoding and query-string parsing.
// No Beast here: handlers and tests use these plain types.
//
// Thread-safety: pure functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

// Canonical header name -> values in the order received.
using HeaderMap = std::map<std::string, std::vector<std::string>>;
// Query parameter -> values in the order given.
using QueryMap = std::map<std::string, std::vector<std::string>>;

// "content-type" -> "Content-Type". A name with a byte that cannot appear in
// a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// First value of a header (by any letter case of its name), or "".
std::string HeaderGet(const HeaderMap& h, std::string_view name);
// Every value of headers whose name equals name in any letter case.
std::vector<std::string> HeaderValues(const HeaderMap& h, std::string_view name);

// First value of a query parameter, or "".
std::string QueryGet(const QueryMap& q, std::string_view name);

// Percent-decodes a URL path ("%2F" becomes "/"; "+" stays). nullopt for a
// malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);

// Parses a query string: pairs split at "&", "+" is a blank, percent escapes
// decoded; a pair with a malformed escape or a ";" is dropped and the result
// reports not ok (the good pairs are kept).
QueryMap ParseQuery(std::string_view raw, bool* ok = nullptr);

// Encodes a query value the way a URL query does (space as "+").
std::string QueryEscape(std::string_view s);
// Encodes path text the way a URL path does: letters, digits, "-._~" and
// "$&+,/:;=@" stay ("/" keeps separating segments), every other byte is
// percent-encoded (a blank as "%20", "#" and "?" too).
std::string PathEscape(std::string_view s);
// Encodes a query map with keys in byte order ("a=1&b=2").
std::string EncodeQuery(const QueryMap& q);

// Replaces CR and LF in a header value with blanks and drops NUL, so no
// answer can split its own header block.
std::string SanitizeHeaderValue(std::string_view v);

}  // namespace runtime
