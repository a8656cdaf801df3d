// A scripted module for framework tests, a logger that captures lines, and
// the reading of a whole file.
//
// ScriptedModule implements every virtual operation of KxModuleUniversal:
// each call is recorded by name in `calls`, and each bool operation returns
// the value scripted in `results` (true unless set); define_restore_directory
// returns `restore_directory_result` and leaves the directory as it is.
// apply_replica keeps the base behaviour unless `script_apply_replica` is
// set.
#pragma once

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "logging/kx_logger.h"
#include "module_framework/kx_module_universal.h"

namespace kx_test {

// The whole text of the file at `path`; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ScriptedModule : public KxModuleUniversal {
public:
    explicit ScriptedModule(const KxModuleOptions& opts = KxModuleOptions()) : KxModuleUniversal(opts) {}

    std::vector<std::string> calls;
    std::map<std::string, bool> results;
    int restore_directory_result = 0;
    bool script_apply_replica = false;
    // Client-defined storage types the module accepts (none by default, as the base).
    std::vector<int> supported_storage_types;

    bool called(const std::string& name) const { return std::find(calls.begin(), calls.end(), name) != calls.end(); }

    bool prepare_resource_before_backup(const bool&) override { return step("prepare_resource_before_backup"); }
    bool release_resource_after_backup() override { return step("release_resource_after_backup"); }
    bool load_module_config() override { return step("load_module_config"); }
    void usage_custom() override { calls.push_back("usage_custom"); }
    int check_client(const bool&) override { return step("check_client") ? 0 : 2; }
    std::string get_full_module_version() override { return "0.0.0.test"; }
    int list_header_labels() override { return step("list_header_labels") ? 0 : 2; }
    int list_all_resources() override { return step("list_all_resources") ? 0 : 2; }
    int list_all_resources_with_header_labels() override
    {
        return step("list_all_resources_with_header_labels") ? 0 : 2;
    }
    bool resource_exists() override { return step("resource_exists"); }
    bool before_restore() override { return step("before_restore"); }
    bool after_restore() override { return step("after_restore"); }
    bool after_restore_last_file() override { return step("after_restore_last_file"); }
    bool deployment(const bool& is_replica) override
    {
        return step(is_replica ? "deployment(replica)" : "deployment");
    }
    void autonomous_options() override { calls.push_back("autonomous_options"); }
    void make_archiving() override { calls.push_back("make_archiving"); }
    int define_restore_directory() override
    {
        calls.push_back("define_restore_directory");
        return restore_directory_result;
    }
    bool apply_replica() override
    {
        if (script_apply_replica)
            return step("apply_replica");
        calls.push_back("apply_replica");
        return KxModuleUniversal::apply_replica();
    }
    bool check_supported_client_defined_storage(int type) override
    {
        return std::find(supported_storage_types.begin(), supported_storage_types.end(), type) !=
               supported_storage_types.end();
    }
    void close_restore() override
    {
        calls.push_back("close_restore");
        KxModuleUniversal::close_restore();
    }

private:
    bool step(const std::string& name)
    {
        calls.push_back(name);
        auto it = results.find(name);
        return it == results.end() ? true : it->second;
    }
};

// Collects every line delivered to it.
class CaptureLogger : public KxDestination::KxLogger {
public:
    explicit CaptureLogger(std::shared_ptr<std::vector<std::string>> sink) : sink_(std::move(sink)) {}

protected:
    int write_log_impl(const std::string& text) override
    {
        sink_->push_back(text);
        return 0;
    }

private:
    std::shared_ptr<std::vector<std::string>> sink_;
};

// Routes every log level to a capture for the life of the object; the
// logger's settings file is not read.
class LogCapture {
public:
    LogCapture() : lines_(std::make_shared<std::vector<std::string>>())
    {
        KxLogStream::read_config_ = false;
        KxLogStream::global_log_level_ = 0xFFFFFFFF;
        KxLogStream::log_level_mask_default_loggers_.clear();
        KxLogStream::set_default_loggers(std::make_unique<CaptureLogger>(lines_));
    }
    ~LogCapture() { KxLogStream::set_default_loggers(); }

    std::string all() const
    {
        std::string text;
        for (const auto& line : *lines_)
            text += line + "\n";
        return text;
    }
    bool contains(const std::string& piece) const { return all().find(piece) != std::string::npos; }

private:
    std::shared_ptr<std::vector<std::string>> lines_;
};

// Standard output of the program while the object lives.
class StdoutCapture {
public:
    StdoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~StdoutCapture() { std::cout.rdbuf(old_); }
    std::string text() const { return buffer_.str(); }

private:
    std::ostringstream buffer_;
    std::streambuf* old_;
};

}  // namespace kx_test
