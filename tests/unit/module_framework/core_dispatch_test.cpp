// The operation dispatch of run(): which module operations each operation
// reaches, in which order, and the exit code it ends with.
#include <gtest/gtest.h>

#include <signal.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "module_framework/kx_module_signal_handler.h"
#include "test_module.h"

namespace core_dispatch_test {

namespace {

using Calls = std::vector<std::string>;

// One dispatch scenario. setup adjusts the options before the module is built; results maps
// scripted step names to the values they return; code is the expected exit value of run(); calls
// lists the module steps in the order they are reached.
struct DispatchCase {
    std::string name;
    KxModuleOperations operation;
    std::function<void(KxModuleOptions&)> setup;
    std::map<std::string, bool> results;
    unsigned code;
    Calls calls;
    std::string log;  // a piece of the log; empty: nothing is logged
};

// Codes traced from the table: None, and any value outside the enum, gives 1; a failed
// configuration load or step gives 2; an unsupported or unknown backup type gives 3; unsupported
// autonomous mode gives 14, deduplication 15 and archiving 16. need_esign returns 0 only for
// VerifyInClientDefinedStorage and 14 for anything else, before any step runs.
const DispatchCase kCases[] = {
    {"none", None, nullptr, {}, 1, {}, ""},
    {"check client", CheckClient, nullptr, {}, 0, {"load_module_config", "check_client"}, ""},
    {"check client fails", CheckClient, nullptr, {{"check_client", false}}, 2,
     {"load_module_config", "check_client"}, ""},
    {"check client without configuration", CheckClient, nullptr, {{"load_module_config", false}}, 2,
     {"load_module_config"}, "Unable to load configuration from config file."},
    {"list", ListAllResources, nullptr, {}, 0, {"load_module_config", "list_all_resources"}, ""},
    {"list without configuration", ListAllResources, nullptr, {{"load_module_config", false}}, 2,
     {"load_module_config"}, "Unable to load configuration from config file."},
    {"list with headers", ListAllResourcesWithHeaders, nullptr, {}, 0,
     {"load_module_config", "list_all_resources_with_header_labels"}, ""},
    {"headers", ListHeaders, nullptr, {{"list_header_labels", false}}, 2,
     {"load_module_config", "list_header_labels"}, ""},
    {"full type", BackupTypeQuery, [](KxModuleOptions& o) { o.backup_type = 1; }, {}, 0, {}, ""},
    {"incremental supported", BackupTypeQuery,
     [](KxModuleOptions& o) { o.backup_type = 2; o.supports_incremental = true; }, {}, 0, {}, ""},
    {"incremental not supported", BackupTypeQuery, [](KxModuleOptions& o) { o.backup_type = 2; }, {}, 3, {},
     ": incremental backup is not supported by module /m/test"},
    {"differential not supported", BackupTypeQuery, [](KxModuleOptions& o) { o.backup_type = 3; }, {}, 3, {},
     ": differential backup is not supported by module /m/test"},
    {"unknown type", BackupTypeQuery, [](KxModuleOptions& o) { o.backup_type = 4; }, {}, 3, {},
     ": unknown backup type!"},
    {"dedup no", DedupQuery, nullptr, {}, 15, {}, ""},
    {"dedup yes", DedupQuery, [](KxModuleOptions& o) { o.supports_deduplication = true; }, {}, 0, {}, ""},
    {"archiving no", ArchivingQuery, nullptr, {}, 16, {}, ""},
    {"archiving yes", ArchivingQuery, [](KxModuleOptions& o) { o.supports_archiving = true; }, {}, 0, {}, ""},
    {"autonomous no", AutonomousQuery, nullptr, {}, 14, {}, ""},
    {"autonomous yes", AutonomousQuery, [](KxModuleOptions& o) { o.supports_autonomous = true; }, {}, 0, {}, ""},
    {"backup options", ShowBackupOptions, nullptr, {}, 0, {"autonomous_options"}, ""},
    {"restore parameters", RestoreParameters, nullptr, {}, 0, {}, ""},
    {"delete without json", DeleteFromClientDefinedStorage, nullptr, {}, 14, {"load_module_config"},
     "Empty json content"},
    {"delete without configuration", DeleteFromClientDefinedStorage,
     [](KxModuleOptions& o) { o.delete_json = "{}"; }, {{"load_module_config", false}}, 2, {"load_module_config"},
     "Unable to load configuration from config file."},
    {"need_esign yes", VerifyInClientDefinedStorage, [](KxModuleOptions& o) { o.need_esign = true; }, {}, 0, {},
     ""},
    {"need_esign no", Backup, [](KxModuleOptions& o) { o.need_esign = true; }, {}, 14, {}, ""},
    {"need_esign query has precedence", CheckClient, [](KxModuleOptions& o) { o.need_esign = true; }, {}, 14, {},
     ""},
    {"value outside the operations", static_cast<KxModuleOperations>(21), nullptr, {}, 1, {}, ""},
};

// Each case gets a fresh log capture and module, and stdout is captured only to show that no
// "MODULE PID:" line is printed for any of these operations.
TEST(CoreDispatch, OperationsReachTheirModuleStepsAndExitCodes) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        KxModuleOptions opts;
        opts.module_path = "/m/test";
        opts.operation = c.operation;
        if (c.setup) c.setup(opts);
        kx_test::LogCapture capture;
        kx_test::ScriptedModule module(opts);
        module.results = c.results;
        testing::internal::CaptureStdout();
        EXPECT_EQ(module.run(), c.code);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(module.calls, c.calls);
        EXPECT_EQ(out.find("MODULE PID:"), std::string::npos);
        // An empty expected piece is strict: the whole captured log must be empty, not merely free
        // of one message.
        if (c.log.empty()) {
            EXPECT_EQ(capture.all(), "");
        } else {
            EXPECT_TRUE(capture.contains(c.log)) << capture.all();
        }
    }
}

// Version prints its string and exits with 0 without loading the configuration or reaching any
// module step.
TEST(CoreDispatch, VersionIsPrinted) {
    KxModuleOptions opts;
    opts.operation = Version;
    kx_test::ScriptedModule module(opts);
    testing::internal::CaptureStdout();
    EXPECT_EQ(module.run(), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "2.1.0\n");
    EXPECT_TRUE(module.calls.empty());
}

// A module whose client check throws the given exception.
class ThrowingModule : public kx_test::ScriptedModule {
public:
    // Setting CheckClient here makes run() reach check_client, where the stored thrower fires.
    explicit ThrowingModule(std::function<void()> thrower) : thrower_(std::move(thrower)) {
        options.operation = CheckClient;
    }
    int check_client(const bool&) override {
        thrower_();
        return 0;
    }

private:
    std::function<void()> thrower_;
};

// Both exception kinds end with exit code 13, but they are logged under different labels:
// "Database error" for runtime_error and "filesystem error" for filesystem_error.
TEST(CoreDispatch, ExceptionsBecomeExitCode13) {
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[] { throw std::runtime_error("boom"); },
         "unsigned int KxModuleUniversal::run(): Database error: boom"},
        {[] {
             throw boost::filesystem::filesystem_error("disk gone", boost::system::errc::make_error_code(
                                                                        boost::system::errc::io_error));
         },
         "unsigned int KxModuleUniversal::run(): filesystem error: disk gone"},
    };
    for (const auto& c : cases) {
        kx_test::LogCapture capture;
        ThrowingModule module(c.first);
        EXPECT_EQ(module.run(), 13u);
        EXPECT_TRUE(capture.contains(c.second)) << capture.all();
    }
}

TEST(CoreDispatch, InitInstallsTheSignalHandlerAndTheDestructorRemovesIt) {
    // Passing a null new action makes sigaction only read the current handler, so the probe
    // changes nothing.
    auto disposition = [](int sig) {
        struct sigaction current {};
        sigaction(sig, nullptr, &current);
        return current.sa_handler;
    };
    {
        kx_test::LogCapture capture;
        kx_test::ScriptedModule module;
        char program[] = "/m/test";
        char version[] = "-V";
        char* argv[] = {program, version, nullptr};
        // init with argv[1] "-V" both parses the options and installs the handlers, and it points
        // the handler's module_ptr_ at this module.
        ASSERT_TRUE(module.init(2, argv));
        EXPECT_EQ(module.options.operation, Version);
        EXPECT_EQ(KxModuleSignalHandler::module_ptr_, &module);
        EXPECT_EQ(disposition(SIGTERM), &KxModuleSignalHandler::shutdown_handler);
        EXPECT_EQ(disposition(SIGSEGV), &KxModuleSignalHandler::shutdown_handler);
        EXPECT_EQ(disposition(SIGTSTP), &KxModuleSignalHandler::pause_handler);
        EXPECT_EQ(disposition(SIGCONT), &KxModuleSignalHandler::continue_handler);
        EXPECT_EQ(disposition(SIGPIPE), &KxModuleSignalHandler::sigpipe_handler);
    }
    // After destruction all six signals are back at SIG_DFL, SIGINT among them, although SIGINT is
    // not checked inside the scope.
    for (int sig : {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE}) EXPECT_EQ(disposition(sig), SIG_DFL) << sig;
}

// Trace: the version takes the first two dot-separated parts joined by a dot, third and fourth
// take the next two parts, and later parts are dropped. "7" gives "7." with both others empty;
// "1..3" gives "1." and "3". The outputs start as "x" to prove each one is overwritten.
TEST(CoreDispatch, SplitFullVersion) {
    struct Case {
        std::string full, version, third, fourth;
    };
    const Case cases[] = {
        {"2.1.0.7337b0d", "2.1", "0", "7337b0d"},
        {"1.2.3.4.5", "1.2", "3", "4"},
        {"7", "7.", "", ""},
        {"1..3", "1.", "3", ""},
    };
    for (const auto& c : cases) {
        std::string version = "x", third = "x", fourth = "x";
        EXPECT_EQ(split_full_version(c.full, version, third, fourth), 0);
        EXPECT_EQ(version, c.version) << c.full;
        EXPECT_EQ(third, c.third) << c.full;
        EXPECT_EQ(fourth, c.fourth) << c.full;
    }
}

}  // namespace

}  // namespace core_dispatch_test
