#pragma once
// The trust of the user's browsers: the NSS certificate databases that Chromium-based browsers
// and Firefox read, changed through certutil (the NSS tools) when it is installed. The
// databases are those browser_databases.h finds; the certificate goes in under the nickname
// "Vantro Local Root" with trust "C,,", and only entries under that nickname are ever removed.
// A missing shared database is created with an empty password, as the browser would.
//
// Contains is true only when every database holds the certificate. Add is all or nothing: the
// databases this call added the certificate to give it back when another one fails; a failing
// certutil is reported as TrustStoreError naming its exit status. Without certutil there is
// nothing to change, and Limitations names the package that provides it.
// Calls block on certutil.

#include <memory>

#include "platform/trust_store.h"

namespace lumora::platform {

// The browser databases of the user alone: what a desktop application changes itself.
std::shared_ptr<TrustStore> BrowserTrustStore();

}  // namespace lumora::platform
