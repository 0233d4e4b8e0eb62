// Service control is not part of this build yet: every command says so.
#include "service.hpp"

namespace corvane {
namespace {
Status unavailable() { return fail("Windows service control is not available in this build"); }
}  // namespace

Status install_service() { return unavailable(); }
Status uninstall_service() { return unavailable(); }
Status start_service() { return unavailable(); }
Status stop_service() { return unavailable(); }
Status show_service_status() { return unavailable(); }
Status run_service_dispatcher() { return unavailable(); }

}  // namespace corvane
