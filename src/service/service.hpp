// The Windows service commands and the service run.
#pragma once

#include "common/error.hpp"

namespace corvane {

Status install_service();
Status uninstall_service();
Status start_service();
Status stop_service();
Status show_service_status();
// Connects to the system's service dispatcher and blocks until the service stopped.
Status run_service_dispatcher();

}  // namespace corvane
