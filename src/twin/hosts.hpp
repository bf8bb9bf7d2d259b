// Host settings of the simulated service. Every one is on the reserved
// example domain, so that no answer of the twin points a client at a real
// service.
//
// Thread-safety: constants.
#pragma once

#include <string_view>

namespace twin {

inline constexpr std::string_view apiBaseURL = "https://api.example.com";            // every API "url"
// The API's host: answers point URLs on it back at the twin itself.
inline constexpr std::string_view apiHost = apiBaseURL.substr(apiBaseURL.find("://") + 3);
inline constexpr std::string_view webBaseURL = "https://example.com";                // every "html_url"
inline constexpr std::string_view docsBaseURL = "https://docs.example.com";          // every "documentation_url" is this and a "/rest..." path
inline constexpr std::string_view avatarBaseURL = "https://avatars.example.com";
inline constexpr std::string_view serviceNoReplyEmail = "noreply@example.com";       // committer of merges
inline constexpr std::string_view userNoReplyDomain = "users.noreply.example.com";   // e-mail of a caller without one
inline constexpr std::string_view codespaceWebDomain = "codespaces.example.com";

}  // namespace twin
