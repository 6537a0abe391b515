#pragma once
// The text rules applied to a browser request before it goes upstream: which host it names,
// which login calls become Web API calls (and the multipart body they carry), the Steam China
// directory redirect with its realm parameter, the login host's cross-origin answer, and the
// header-list edits. Pure functions of their arguments; safe on any thread; they raise nothing
// beyond allocation failures.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "config/role_hosts.h"
#include "http/http_records.h"

namespace lumora {

// One parsed browser request; the body holds the bytes as received (chunked coding removed).
using BrowserRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The request's first "Host" field cut at its first ":" (a port is dropped); empty when the
// request has no "Host" field.
std::string HostOf(const BrowserRequest& request);

// The target up to (not including) its first "?": what log lines may show of a target.
std::string_view PathOf(std::string_view target);

// For a login call on the store or community host ("/um/Authentication/" followed by one of
// the five authentication methods, optionally with one trailing "/"), the Web API target
// "/IAuthenticationService/<method>/v1"; nullopt for every other request. A query string keeps
// the target from matching.
std::optional<std::string> AuthenticationTarget(std::string_view host, std::string_view target);

// True for a connection-manager directory request ("/ISteamDirectory/GetCMList/..." or
// "/ISteamDirectory/GetCMListForConnect/...") to the Web API host.
bool IsSteamChinaDirectoryRequest(std::string_view host, std::string_view target);

// A "/ISteamDirectory/GetCMListForConnect/..." target with its realm parameter set to
// "steamchina": the first parameter starting with "realm=" is replaced in place, otherwise
// "realm=steamchina" is appended ("?" when the target has no query, else "&"). Other targets
// come back unchanged.
std::string RewriteRealm(std::string target);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string Base64Encode(std::string_view bytes);

// The multipart/form-data body of a converted login call: one part named
// "input_protobuf_encoded" holding the Base64 of the browser's body.
std::string AuthenticationBody(std::string_view boundary, std::string_view body);

// The "Referer" sent with a converted login call: "https://" + host + "/login/" for the store
// host, "https://" + host + "/login/home/" for any other host.
std::string LoginReferer(std::string_view host);

// True for a request to the login host whose target begins with "/jwt/".
bool IsJwtRequest(std::string_view host, std::string_view target);

// True when origin is exactly the https origin of the community, store or help host.
bool IsAllowedJwtOrigin(std::string_view origin);

// Removes every field named name (ASCII case-insensitive), then appends (name, value).
void SetHeader(HeaderList& headers, std::string_view name, std::string value);

// Removes every field named name (ASCII case-insensitive).
void RemoveHeader(HeaderList& headers, std::string_view name);

}  // namespace lumora
