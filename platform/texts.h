#pragma once
// User-facing texts that name an operating-system mechanism (how the root key is protected,
// what ends the user's session). Each platform words them for its own mechanism.

namespace lumora::platform {

// The first-use notice shown before the first acceleration, without its closing question.
extern const char* const kConsentNotice;
// Protecting the root key failed.
extern const char* const kProtectKeyFailed;
// Logged when the end of the session stops acceleration.
extern const char* const kSessionEndStopping;
// Logged when the hosts file could not be restored before the session ends.
extern const char* const kSessionEndRestoreFailed;
// The root certificate could not be encoded for the trust store.
extern const char* const kRootEncodingFailed;

}  // namespace lumora::platform
