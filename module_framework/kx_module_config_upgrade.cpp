// Upgrade of a module's configuration file (-u old:new:update): the new
// version's file gives the set of variables and their descriptions, the old
// file the administrator's values, the update file values to force. The
// merged file is written over the new one.
#include "module_framework/kx_module_universal.h"

#include "common/config_file.h"
#include "common/korvanex_common.h"
#include "logging/kx_logger.h"

namespace {

// Outcome of one load. NotAConfigFile fails the upgrade for any of the three files. Unreadable
// fails it only for the new file; for the old and update files it gives a warning.
enum class Loaded { Yes, Unreadable, NotAConfigFile };

// Loads `path` into `file`; with the model's message in `error` when it
// cannot be read (`file` is left empty), or when the path names no
// configuration file (a FIFO, a device, a file of no configuration's size),
// which fails the upgrade whichever of the three files it is.
Loaded load_config_file(const std::string& path, kx_config::ConfigFile& file, std::string& error) {
    try {
        file.load(path);
        return Loaded::Yes;
    } catch (const kx_config::NotAConfigFileException& e) {
        error = e.what();
        // Cleared so that the empty file still takes part in the merge, where variableExists finds
        // nothing in it.
        file.clear();
        return Loaded::NotAConfigFile;
    } catch (const kx_config::WrongConfigException& e) {
        error = e.what();
        file.clear();
        return Loaded::Unreadable;
    }
}

// Splits at every colon and keeps empty pieces: "a::b" gives "a", "", "b", and "" gives one empty
// piece. There is no escaping, so a path that contains a colon yields more than three pieces.
std::vector<std::string> split_at_colons(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t colon = text.find(':', begin);
        pieces.push_back(text.substr(begin, colon == std::string::npos ? std::string::npos : colon - begin));
        if (colon == std::string::npos) break;
        begin = colon + 1;
    }
    return pieces;
}

}  // namespace

bool KxModuleUniversal::upgrade_config() {
    KxLogStream(KxLogLvl::Info) << "UpgradeConfig options.configs_list: " << options.update_config << std::endl;
    const std::vector<std::string> paths = split_at_colons(options.update_config);
    // Exactly the three paths old:new:update are accepted. An empty path still counts as a piece.
    if (paths.size() != 3) {
        KxLogStream(KxLogLvl::Error) << "Incorrect configuration file format" << std::endl;
        return false;
    }
    const std::string& old_path = paths[0];
    const std::string& new_path = paths[1];
    const std::string& update_path = paths[2];

    std::string error;
    // Shared handler for a path that names no configuration file. It logs the message that
    // load_config_file left in `error` and returns false for the caller to return.
    auto not_a_config_file = [&error]() {
        KxLogStream(KxLogLvl::Error) << error << std::endl;
        KxLogStream(KxLogLvl::Error) << "Merge configuration files impossible." << std::endl;
        return false;
    };
    kx_config::ConfigFile old_config;
    // An unreadable old file does not stop the upgrade. The merge then takes values only from the
    // update file, or gives mandatory variables an empty value.
    Loaded loaded = load_config_file(old_path, old_config, error);
    if (loaded == Loaded::NotAConfigFile) return not_a_config_file();
    if (loaded == Loaded::Unreadable) {
        KxLogStream(KxLogLvl::Warning) << error << std::endl;
        KxLogStream(KxLogLvl::Warning) << "Old configuration file " << old_path
                                       << " doesn't exists. Will use only new configuration file." << std::endl;
    }
    kx_config::ConfigFile new_config;
    loaded = load_config_file(new_path, new_config, error);
    if (loaded == Loaded::NotAConfigFile) return not_a_config_file();
    if (loaded == Loaded::Unreadable) {
        KxLogStream(KxLogLvl::Error) << error << std::endl;
        KxLogStream(KxLogLvl::Error) << "New configuration file " << new_path
                                     << " doesn't exists. Merge configuration files impossible." << std::endl;
        return false;
    }
    kx_config::ConfigFile update_config;
    loaded = load_config_file(update_path, update_config, error);
    if (loaded == Loaded::NotAConfigFile) return not_a_config_file();
    if (loaded == Loaded::Unreadable) {
        KxLogStream(KxLogLvl::Warning) << error << std::endl;
        KxLogStream(KxLogLvl::Warning) << "Update configuration file " << update_path << " doesn't exists"
                                       << std::endl;
    }

    kx_config::ConfigFile merged = get_merged_config(old_config, new_config, update_config);
    // The merged result overwrites the new version's file. Its descriptions survive only as the
    // comment block that get_merged_config writes first.
    if (!merged.save(new_path)) {
        KxLogStream(KxLogLvl::Error) << "Can't save " << korvanex::as_quoted_single(new_path) << std::endl;
        return false;
    }
    KxLogStream(KxLogLvl::Info) << "The module is installed" << std::endl;
    return true;
}

// Builds the merged file in two passes over the new file. The first writes every entity as a
// comment. The second writes each of its variables with a chosen value.
kx_config::ConfigFile KxModuleUniversal::get_merged_config(const kx_config::ConfigFile& old_config,
                                                           const kx_config::ConfigFile& new_config,
                                                           const kx_config::ConfigFile& update_config) {
    kx_config::ConfigFile merged;
    // The new file's lines, variables commented out, describe the variables.
    merged.addComment(" Description variables");
    for (const auto& entity : new_config) {
        // Comments are re-added through getPure, and every other entity through get(), so a
        // variable's line from the new file reappears as comment text.
        if (entity->getType() == kx_config::ConfigEntityType::Comment)
            merged.addComment(static_cast<kx_config::Comment&>(*entity).getPure());
        else
            merged.addComment(entity->get());
    }
    merged.addComment("");
    merged.addComment(" Variables value");

    // Only variables of the new file are written, in its order. Variables that appear only in the
    // old or update file are dropped.
    for (const auto& entity : new_config) {
        if (entity->getType() != kx_config::ConfigEntityType::Variable) continue;
        const std::string name = static_cast<kx_config::Variable&>(*entity).getName();
        const int presence = get_config_option_presence_type(name);
        // Precedence, for example with update X=5 and old X=3: the result is X=5. With old only,
        // the old value passes through the conflict hook. With neither file, a presence of 0 gives
        // an empty X with a warning, and any other presence omits X.
        if (update_config.variableExists(name)) {
            merged.addVariable(name, update_config[name]);
        } else if (old_config.variableExists(name)) {
            merged.addVariable(name, resolve_config_option_merge_conflict(name, old_config[name]));
        } else if (presence == 0) {
            KxLogStream(KxLogLvl::Warning) << "Variable " << korvanex::as_quoted_single(name)
                                           << " is mandatory and has no value. Module cannot be used" << std::endl;
            merged.addVariable(name, "");
        }
    }
    return merged;
}

// The default presence is 0 for every name, so any variable missing from both the old and update
// files is written empty and logged as mandatory.
int KxModuleUniversal::get_config_option_presence_type(const std::string&) { return 0; }

// The default keeps the administrator's old value unchanged.
std::string KxModuleUniversal::resolve_config_option_merge_conflict(const std::string&, const std::string& old_value) {
    return old_value;
}
