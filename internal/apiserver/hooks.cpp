/*
 * Holds the one definition of the hook pointer the header declares.
 */
#include "internal/apiserver/hooks.h"

namespace jux::apiserver {

std::atomic<std::string (*)()> SettingsRevHook{nullptr};

}  // namespace jux::apiserver
