#pragma once
// The compiled-in settings (CMake cache values, checked at configure time).
// They are defined in a small object generated from build_settings.cc.in,
// and every program links exactly one such object: the same library code
// serves the shipping client and the test client, which differ only in
// the settings object (and options) they are linked with.

namespace config::build {

extern const char kHostedHost[];
extern const char kReleaseHost[];
extern const char kIdentifier[];
extern const char kImageRegistry[];
extern const char kGatewayImageDigest[];
extern const char kControllerImageDigest[];
extern const char kAuthApiBase[];
extern const char kUpdaterPubkey[];

}  // namespace config::build
