/*
 * Supplies the options main hands to app::run, all at their defaults.
 */
#include "app/build_options.h"

namespace app {

BuildOptions build_options() { return {}; }

}  // namespace app
