// The service-control layer: command-line quoting, error numbers, the
// registry, and a real service process (this test binary, started through
// the layer, running the dispatcher in ServiceControlChild.Serve).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/service_control.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// Each case is checked both ways: the quoted form must match exactly, and splitting it back must
// give the original argument. Only spaces, tabs, line breaks, quotes and emptiness trigger
// quoting. Backslashes are doubled only where a quote follows them, so `trailing dir\` becomes
// `"trailing dir\\"` while `plain\back\slashes` is left bare.
TEST(ServiceControlQuoting, QuotesOnlyWhatNeedsIt) {
    struct Case {
        std::string argument;
        std::string quoted;
    };
    const Case cases[] = {
        {"/opt/corvane/bin/corvane", "/opt/corvane/bin/corvane"},
        {R"(C:\Program Files\Corvane\corvane.exe)", R"("C:\Program Files\Corvane\corvane.exe")"},
        {"/tmp/with space/corvane", "\"/tmp/with space/corvane\""},
        {"tab\there", "\"tab\there\""},
        {"line\nfeed", "\"line\nfeed\""},
        {"vertical\vtab", "\"vertical\vtab\""},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(back\"slash)", R"("back\\\"slash")"},
        {R"(trailing dir\)", R"("trailing dir\\")"},
        {R"(plain\back\slashes)", R"(plain\back\slashes)"},
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_command_line_argument(c.argument), c.quoted) << c.argument;
        // Appending " service" shows that the quoted text closes where it should: an unbalanced
        // quote would swallow the second word, and the split would not have exactly two parts.
        const auto split = split_command_line(c.quoted + " service");
        // ASSERT ends the test here, so split[1] is never read from a shorter result.
        ASSERT_EQ(split.size(), 2u) << c.quoted;
        EXPECT_EQ(split[0], c.argument);
        EXPECT_EQ(split[1], "service");
    }
}

// Traces of the rules: in `a\\\"b`, three backslashes before a quote give one backslash and a
// literal quote. In `a\\"b c"`, two give one backslash, and the quote then opens a quoted run that
// keeps the space. Inside quotes, `""` yields one literal quote. A quoted run joins the unquoted
// text after it, as in `"a b"c`.
TEST(ServiceControlQuoting, SplitsByWindowsRules) {
    struct Case {
        std::string line;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"a b\tc", {"a", "b", "c"}},
        {"  leading   and trailing  ", {"leading", "and", "trailing"}},
        {R"("a b"c d)", {"a bc", "d"}},
        {R"(a\\\"b)", {R"(a\"b)"}},
        {R"(a\\"b c")", {R"(a\b c)"}},
        {R"("say ""hi""")", {R"(say "hi")"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.args) << c.line;
}

// scm_failure wraps a number as an Error with a fixed message and one cause holding the system
// text plus "(os error N)". scm_error_code reads the number back.
TEST(ServiceControlErrors, CarryTextAndNumber) {
    const Error e = scm_failure(scm_error::kServiceDoesNotExist);
    EXPECT_EQ(e.message(), "IO error in winapi call");
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_EQ(e.causes()[0], "The specified service does not exist as an installed service. (os error 1060)");
    for (const std::uint32_t code : {5u, 1056u, 1060u, 1062u, 1063u, 1073u})
        EXPECT_EQ(scm_error_code(scm_failure(code)), code);
    EXPECT_EQ(scm_failure(1063).causes()[0],
              "The service process could not connect to the service controller. (os error 1063)");
    // Zero means no number could be read. Here the Error has no cause; on the next line the cause
    // has the suffix, but the message is not the winapi one.
    EXPECT_EQ(scm_error_code(Error("IO error in winapi call")), 0u);
    EXPECT_EQ(scm_error_code(Error("other", {"x (os error 5)"})), 0u);
}

TEST(ServiceControlErrors, StateNames) {
    const char* names[] = {"Stopped", "StartPending", "StopPending", "Running",
                           "ContinuePending", "PausePending", "Paused"};
    // The states are numbered 1 to 7 in the order of names, so i - 1 indexes the array.
    for (std::uint32_t i = 1; i <= 7; ++i)
        EXPECT_EQ(service_state_name(static_cast<ServiceState>(i)), names[i - 1]);
}

// ---- the service process side (run as a child by the tests below) ----------

struct ChildService {
    // Guards stop, which the handler writes and child_main waits on.
    std::mutex mutex;
    std::condition_variable stopped;
    bool stop = false;
};
// child_main receives only its arguments, so it reaches this state through the global, while the
// handler gets the same object through the context pointer given at registration.
ChildService g_child;

// Stop sets the flag under the lock and wakes child_main, and Interrogate succeeds with no work.
// Every other control returns kCallNotImplemented, the answer RunsAndStopsAServiceProcess expects
// when it forces a Pause past the manager.
std::uint32_t child_handler(std::uint32_t control, std::uint32_t, void*, void* context) {
    auto* child = static_cast<ChildService*>(context);
    if (control == service_control::kStop) {
        std::lock_guard lock(child->mutex);
        child->stop = true;
        child->stopped.notify_all();
        return 0;
    }
    return control == service_control::kInterrogate ? 0 : scm_error::kCallNotImplemented;
}

// Body of the started service; any first argument other than the registered name ends it at once.
// Registration comes first because set_service_status needs its handle. Stopped is reported only
// after the stop flag is seen or 60 seconds pass, so a child that never receives Stop still ends.
void child_main(std::vector<std::string> args) {
    if (args.empty() || args[0] != "CorvaneLayerTest") return;
    auto handle = register_control_handler(args[0], child_handler, &g_child);
    if (!handle) return;
    ServiceStatus running;
    running.current_state = ServiceState::Running;
    // Only Stop is accepted, which the event log records as controls_accepted=1 and which makes
    // the manager refuse Pause.
    running.controls_accepted = accept_control::kStop;
    if (!set_service_status(*handle, running)) return;
    std::unique_lock lock(g_child.mutex);
    // The predicate covers a Stop that arrived before the wait began, and spurious wakeups.
    g_child.stopped.wait_for(lock, std::chrono::seconds(60), [] { return g_child.stop; });
    // Left at its defaults apart from the exit code. RunsAndStopsAServiceProcess expects it logged
    // as state=Stopped controls_accepted=0 win32_exit_code=0.
    ServiceStatus stopped;
    stopped.win32_exit_code = 0;
    (void)set_service_status(*handle, stopped);
}

// Skipped unless CORVANE_SCM_SERVICE is set. RunsAndStopsAServiceProcess starts this binary with a
// filter selecting only this test, and run_service_dispatcher blocks while child_main runs.
TEST(ServiceControlChild, Serve) {
    if (std::getenv("CORVANE_SCM_SERVICE") == nullptr) GTEST_SKIP() << "runs only as a started service";
    auto result = run_service_dispatcher("CorvaneLayerTest", child_main);
    ASSERT_TRUE(result) << result.error().report();
}

// ---- the manager side -----------------------------------------------------------

class ServiceRegistry : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array. Both
    // variables are overwritten for each test, giving it its own registry and unit folder under
    // the new directory.
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-scm-unit-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::setenv("CORVANE_SCM_ROOT", root_.c_str(), 1);
        ::setenv("CORVANE_SYSTEMD_UNIT_DIR", units().c_str(), 1);
    }
    // The variables are cleared before the folder is removed. remove_all takes an error_code so
    // that a failed removal cannot throw out of TearDown.
    void TearDown() override {
        ::unsetenv("CORVANE_SCM_ROOT");
        ::unsetenv("CORVANE_SYSTEMD_UNIT_DIR");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    static ServiceConfig config(std::string name, std::string command_line) {
        ServiceConfig c;
        c.name = std::move(name);
        c.display_name = "Layer test service";
        // Automatic start is what makes installation write the boot unit checked in
        // AutomaticStartWritesAndRemovesTheBootUnit.
        c.start_type = StartType::Automatic;
        c.command_line = std::move(command_line);
        return c;
    }

    // Uses EXPECT because gtest's ASSERT macros work only in functions returning void. The handle
    // requests only the change-config right, which is why start on it is refused in
    // RecordsAndRights.
    Service install(const ServiceConfig& c) {
        auto manager = ServiceManager::open(manager_access::kConnect | manager_access::kCreateService);
        EXPECT_TRUE(manager);
        auto service = manager->create_service(c, service_access::kChangeConfig);
        EXPECT_TRUE(service) << service.error().report();
        return std::move(*service);
    }

    // A connect-only manager is enough to open an existing service. The access mask requested here
    // decides which calls on the returned handle succeed.
    static Service open(std::string_view name, std::uint32_t access) {
        auto manager = ServiceManager::open(manager_access::kConnect);
        EXPECT_TRUE(manager);
        auto service = manager->open_service(name, access);
        EXPECT_TRUE(service) << service.error().report();
        return std::move(*service);
    }

    // Success maps to 0, and a failure to its os error number, or to 0 if scm_error_code cannot
    // read one.
    static std::uint32_t code_of(const Status& s) { return s ? 0 : scm_error_code(s.error()); }
    template <class T>
    static std::uint32_t code_of(const Result<T>& r) {
        return r ? 0 : scm_error_code(r.error());
    }

    // Polls up to 300 times at 50 ms, about 15 seconds. Failed queries leave last untouched, so
    // the result is the last state actually read, or Stopped if none was.
    ServiceState wait_for_state(Service& service, ServiceState wanted) {
        ServiceState last = ServiceState::Stopped;
        for (int i = 0; i < 300; ++i) {
            auto s = service.query_status();
            if (s) last = s->current_state;
            if (s && last == wanted) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return last;
    }

    // A missing file yields an empty string, which the polling loops treat as not yet written.
    std::string read(const std::string& relative) const {
        std::ifstream in(root_ + "/" + relative);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string units() const { return root_ + "/units"; }

    std::string root_;
};

// Walks the per-handle rights. Each call fails with access denied unless the handle was opened
// with the matching right, and with a state or existence error when the right is held but the
// service does not allow the action.
TEST_F(ServiceRegistry, RecordsAndRights) {
    const auto c = config("Recorded", "\"/opt/with space/x\" service");
    Service created = install(c);
    ASSERT_TRUE(created.set_description("A description"));
    EXPECT_EQ(code_of(created.start()), scm_error::kAccessDenied);  // no start right on this handle

    auto manager = ServiceManager::open(manager_access::kConnect | manager_access::kCreateService);
    ASSERT_TRUE(manager);
    EXPECT_EQ(code_of(manager->create_service(c, 0)), scm_error::kServiceExists);
    EXPECT_EQ(code_of(manager->open_service("Missing", service_access::kQueryStatus)),
              scm_error::kServiceDoesNotExist);
    // A name with path parts is refused as invalid rather than looked up.
    EXPECT_EQ(code_of(manager->open_service("../escape", service_access::kQueryStatus)), scm_error::kInvalidName);

    auto connect_only = ServiceManager::open(manager_access::kConnect);
    ASSERT_TRUE(connect_only);
    EXPECT_EQ(code_of(connect_only->create_service(config("Other", "x"), 0)), scm_error::kAccessDenied);

    Service reader = open("Recorded", service_access::kQueryConfig | service_access::kQueryStatus);
    auto stored = reader.query_config();
    ASSERT_TRUE(stored);
    // The command line comes back byte for byte, quotes included.
    EXPECT_EQ(stored->command_line, c.command_line);
    EXPECT_EQ(stored->display_name, c.display_name);
    EXPECT_EQ(stored->start_type, StartType::Automatic);
    EXPECT_EQ(stored->error_control, ErrorControl::Normal);
    EXPECT_TRUE(stored->account.empty());
    // The description is kept in the service's JSON record under the root.
    EXPECT_NE(read("services/Recorded.json").find("A description"), std::string::npos);

    auto status = reader.query_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->current_state, ServiceState::Stopped);
    EXPECT_EQ(code_of(reader.control(service_control::kStop)), scm_error::kAccessDenied);
    Service stopper = open("Recorded", service_access::kStop);
    // The stop right is held, but the service was never started.
    EXPECT_EQ(code_of(stopper.control(service_control::kStop)), scm_error::kServiceNotActive);
    EXPECT_EQ(code_of(reader.remove()), scm_error::kAccessDenied);

    Service deleter = open("Recorded", service_access::kDelete);
    ASSERT_TRUE(deleter.remove());
    // After removal, the same handle and any new open both report that the service does not exist.
    EXPECT_EQ(code_of(deleter.remove()), scm_error::kServiceDoesNotExist);
    EXPECT_EQ(code_of(connect_only->open_service("Recorded", service_access::kQueryStatus)),
              scm_error::kServiceDoesNotExist);
}

// Neither program reaches the dispatcher, so start fails with the listed number and the state
// stays Stopped.
TEST_F(ServiceRegistry, StartFailures) {
    struct Case {
        std::string name;
        std::string command_line;
        std::uint32_t code;
    };
    const Case cases[] = {
        {"NoSuchProgram", "/nonexistent/corvane service", scm_error::kFileNotFound},
        // A program that ends without ever connecting its dispatcher.
        {"NoDispatcher", "/bin/sh -c \"exit 3\"", scm_error::kProcessAborted},
    };
    for (const auto& c : cases) {
        install(config(c.name, c.command_line));
        Service s = open(c.name, service_access::kStart | service_access::kQueryStatus);
        EXPECT_EQ(code_of(s.start()), c.code) << c.name;
        EXPECT_EQ(s.query_status()->current_state, ServiceState::Stopped);
    }
    // The exit is logged after start returns, so this waits up to 100 × 20 ms for the events file
    // to have content.
    for (int i = 0; i < 100 && read("log/NoDispatcher.events").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read("log/NoDispatcher.events"), "process_exit code=3\n");
}

TEST_F(ServiceRegistry, DispatcherOutsideTheManagerFails) {
    // Called from the test process itself, which the manager did not start, so the dispatcher
    // cannot connect.
    const auto result = run_service_dispatcher("CorvaneLayerTest", child_main);
    ASSERT_FALSE(result);
    EXPECT_EQ(scm_error_code(result.error()), scm_error::kFailedServiceControllerConnect);
}

// Installs this test binary as the service, filtered to ServiceControlChild.Serve. It then checks
// each control against both the manager's rules and child_handler's answers.
TEST_F(ServiceRegistry, RunsAndStopsAServiceProcess) {
    const std::string exe = current_executable_path();
    ASSERT_FALSE(exe.empty());
    install(config("CorvaneLayerTest",
                   quote_command_line_argument(exe) + " --gtest_filter=ServiceControlChild.Serve"));
    Service s = open("CorvaneLayerTest", service_access::kStart | service_access::kStop |
                                             service_access::kQueryStatus | service_access::kInterrogate |
                                             service_access::kPauseContinue);
    ASSERT_TRUE(s.start());
    EXPECT_EQ(wait_for_state(s, ServiceState::Running), ServiceState::Running);
    EXPECT_EQ(code_of(s.start()), scm_error::kServiceAlreadyRunning);

    auto interrogated = s.control(service_control::kInterrogate);
    ASSERT_TRUE(interrogated) << interrogated.error().report();
    EXPECT_EQ(interrogated->current_state, ServiceState::Running);
    EXPECT_EQ(interrogated->controls_accepted, accept_control::kStop);
    // Pause is not accepted: the manager refuses it; handed over anyway, the
    // handler answers "not implemented".
    EXPECT_EQ(code_of(s.control(service_control::kPause)), scm_error::kInvalidServiceControl);
    // deliver_control_unchecked skips the manager's accepted-controls check and returns the
    // handler's own code. The value_or defaults differ from the expected values (0 here, 1 below),
    // so a failed delivery cannot pass.
    EXPECT_EQ(s.deliver_control_unchecked(service_control::kPause).value_or(0), scm_error::kCallNotImplemented);
    EXPECT_EQ(s.deliver_control_unchecked(service_control::kInterrogate).value_or(1), 0u);

    ASSERT_TRUE(s.control(service_control::kStop));
    EXPECT_EQ(wait_for_state(s, ServiceState::Stopped), ServiceState::Stopped);
    EXPECT_EQ(code_of(s.control(service_control::kStop)), scm_error::kServiceNotActive);

    // Waits up to 250 × 20 ms for the process exit to be logged.
    for (int i = 0; i < 250 && read("log/CorvaneLayerTest.events").find("process_exit") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string events = read("log/CorvaneLayerTest.events");
    // All three events must be present and in this order: Running reported, then Stopped reported,
    // then the process exit with code 0.
    const auto running = events.find("state=Running controls_accepted=1");
    const auto stopped = events.find("state=Stopped controls_accepted=0 win32_exit_code=0");
    const auto exited = events.find("process_exit code=0");
    ASSERT_NE(running, std::string::npos) << events;
    ASSERT_NE(stopped, std::string::npos) << events;
    ASSERT_NE(exited, std::string::npos) << events;
    EXPECT_LT(running, stopped);
    EXPECT_LT(stopped, exited);
    EXPECT_TRUE(fs::is_directory(root_ + "/system"));
    // The process must be gone before permissions are read and the service is started again.
    ASSERT_TRUE(s.wait_until_ended(std::chrono::seconds(30)));

    // Owner-only folders and files, others may only pass to the socket.
    const auto mode = [&](const std::string& relative) {
        // The permission bits, cast to unsigned, are the octal mode compared below.
        return static_cast<unsigned>(fs::status(root_ + relative).permissions());
    };
    // Folders at 0711 let others pass through to paths inside without listing them. The log and
    // system folders and the listed files are owner-only.
    EXPECT_EQ(mode(""), 0711u);
    EXPECT_EQ(mode("/run"), 0711u);
    EXPECT_EQ(mode("/services"), 0711u);
    EXPECT_EQ(mode("/log"), 0700u);
    EXPECT_EQ(mode("/system"), 0700u);
    for (const char* file : {"/run/CorvaneLayerTest.lock", "/run/CorvaneLayerTest.process",
                             "/services/CorvaneLayerTest.json", "/log/CorvaneLayerTest.events",
                             "/log/CorvaneLayerTest.stdout"})
        EXPECT_EQ(mode(file), 0600u) << file;

    // A stopped service starts again.
    ASSERT_TRUE(s.start());
    // The same handle starts the stopped service again and stops it.
    EXPECT_EQ(wait_for_state(s, ServiceState::Running), ServiceState::Running);
    ASSERT_TRUE(s.control(service_control::kStop));
    EXPECT_EQ(wait_for_state(s, ServiceState::Stopped), ServiceState::Stopped);
}

TEST_F(ServiceRegistry, AutomaticStartWritesAndRemovesTheBootUnit) {
    // The path carries a space, a % and a $ to exercise quoting and escaping in the unit file.
    ServiceConfig c = config("Booted", quote_command_line_argument("/opt/with space/100%/corvane$x") + " service");
    Service created = install(c);
    const std::string unit = units() + "/corvane.service";
    const std::string link = units() + "/multi-user.target.wants/corvane.service";
    // The unit is named corvane.service whatever the service is called. It runs the program from
    // the command line with start and stop in place of its argument, and carries the root as
    // Environment. Its % appears doubled, the unit-file form of a literal %.
    EXPECT_EQ(read("units/corvane.service"),
              "[Unit]\n"
              "Description=Layer test service\n"
              "Wants=network-online.target\n"
              "After=network-online.target\n"
              "\n"
              "[Service]\n"
              "Type=oneshot\n"
              "RemainAfterExit=yes\n"
              "Environment=\"CORVANE_SCM_ROOT=" + root_ + "\"\n"
              "ExecStart=\"/opt/with space/100%%/corvane$x\" start\n"
              "ExecStop=\"/opt/with space/100%%/corvane$x\" stop\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
    // The wants link is what enables the unit for multi-user.target.
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), unit);
    // systemd's own check, where it can run without a running systemd.
    if (std::system("systemd-analyze --version >/dev/null 2>&1") == 0) {
        // Output goes to a file under the root so that read can pick it up.
        const std::string verify = fmt::format(
            "SYSTEMD_LOG_LEVEL=err systemd-analyze verify --man=no '{}' >{}/verify.out 2>&1", unit, root_);
        const int rc = std::system(verify.c_str());
        const std::string out = read("verify.out");
        // Only the executable, which does not exist here, may be named.
        if (rc != 0) {
            // A failing verify is accepted only if its output names the program path, which does
            // not exist on this machine.
            EXPECT_NE(out.find("/opt/with space/100%/corvane$x"), std::string::npos) << out;
        }
    }

    Service other = open("Booted", service_access::kDelete);
    ASSERT_TRUE(other.remove());
    // symlink_status is used so that a dangling link would still count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_FALSE(fs::exists(unit));

    // A service that starts on demand gets no unit.
    ServiceConfig manual = config("Manual", "/bin/true");
    manual.start_type = StartType::OnDemand;
    install(manual);
    // The unit from Booted was removed above, so its absence here shows that Manual wrote none.
    EXPECT_FALSE(fs::exists(unit));
}

TEST_F(ServiceRegistry, ARootTooLongForTheControlSocketIsRefusedAtInstall) {
    // The new root is 121 characters: root_, a slash, then 120 - root_.size() letters. For
    // example, a 28-character root_ gets 92 r's. It overrides the SetUp value for this test only.
    const std::string longer = root_ + "/" + std::string(120 - root_.size(), 'r');
    ::setenv("CORVANE_SCM_ROOT", longer.c_str(), 1);
    auto manager = ServiceManager::open(manager_access::kConnect | manager_access::kCreateService);
    ASSERT_TRUE(manager);
    auto created = manager->create_service(config("Corvane", "/bin/true"), 0);
    ASSERT_FALSE(created);
    // Refused at create time with filename-too-long; the cause names the variable to change, and
    // no record is left behind.
    EXPECT_EQ(scm_error_code(created.error()), scm_error::kFilenameTooLong);
    EXPECT_NE(created.error().causes().front().find("CORVANE_SCM_ROOT"), std::string::npos);
    EXPECT_FALSE(fs::exists(longer + "/services/Corvane.json"));
}

}  // namespace
}  // namespace corvane::platform
