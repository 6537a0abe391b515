#pragma once
// The user's settings in "settings.json" of the data root.

namespace lumora {

// The first-use consent flag in "settings.json" of the data root. ReadConsent never raises.
bool ReadConsent();
void SaveConsent(bool given);

}  // namespace lumora
