// The key-value configuration files: the configuration-file model (read,
// written back, copied), the logger settings file read through it, the line
// normalisation of the product's main configuration file, and the
// configuration upgrade (-u old:new:update) of the module.
//
// Written text read back gives the same text, and a copy holds the same
// text. For the upgrade the input is split at "\n--file--\n" into the old,
// the new and the update file (a missing piece is a missing file); the
// upgrade succeeds, and the merge gives every variable of the new file the
// update file's value, else the old file's, else an empty one.
#include <cstdlib>
#include <memory>

#include "aerodisk_vm/kx_module_aerodisk_vm.h"
#include "common/config_file.h"
#include "common/config_line.h"
#include "fuzz/fuzz_support.h"

namespace {

void upgrade(const std::string& input)
{
    static kx_fuzz::ScratchFile old_file("upgrade-old"), new_file("upgrade-new"), update_file("upgrade-update");
    const std::vector<std::string> pieces = kx_fuzz::split(input, "\n--file--\n");
    kx_fuzz::ScratchFile* files[] = {&old_file, &new_file, &update_file};
    std::string paths[3];
    for (std::size_t i = 0; i < 3; ++i) {
        if (i < pieces.size())
            paths[i] = files[i]->write(pieces[i]);
        else
            ::unlink(files[i]->path().c_str());
    }
    kx_config::ConfigFile old_config, new_config, update_config;
    if (!paths[0].empty())
        old_config.load(paths[0]);
    new_config.load(new_file.write(pieces.size() > 1 ? pieces[1] : std::string()));
    if (!paths[2].empty())
        update_config.load(paths[2]);

    KxModuleAeroDiskVm module(make_module_options());
    // A missing piece is a path that names no file.
    module.options.update_config = (paths[0].empty() ? old_file.path() : paths[0]) + ":" + new_file.path() + ":"
                                   + (paths[2].empty() ? update_file.path() : paths[2]);
    if (!module.upgrade_config())
        std::abort();  // the new file exists and can be written

    // The merge rules, on the merged file as it was built (a name that ends
    // in white space other than blanks and tabs is not kept by a reread).
    const kx_config::ConfigFile merged = module.get_merged_config(old_config, new_config, update_config);
    for (const auto& entity : new_config) {
        if (entity->getType() != kx_config::ConfigEntityType::Variable)
            continue;
        const std::string name = static_cast<kx_config::Variable&>(*entity).getName();
        const std::string expected = update_config.variableExists(name) ? update_config[name]
                                     : old_config.variableExists(name)  ? old_config[name]
                                                                        : std::string();
        if (!merged.variableExists(name) || merged[name] != expected)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kx_fuzz::quiet_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static kx_fuzz::ScratchFile file("config");
    const std::string input = kx_fuzz::as_text(data, size);
    const std::string& path = file.write(input);

    kx_config::ConfigFile config;
    config.load(path);
    const std::string written = config.text();

    kx_config::ConfigFile reread;
    reread.load(file.write(written));
    if (reread.text() != written)
        std::abort();
    kx_config::ConfigFile copy(config);
    copy = reread;
    if (copy.text() != written)
        std::abort();

    file.write(input);
    KxLogStream::load_properties(path);
    KxLogStream::global_log_level_ = 0xFFFFFFFFu;

    const std::string compact = kx_utils_common::compact_config_line(input);
    if (kx_utils_common::compact_config_line(compact) != compact)
        std::abort();

    upgrade(input);
    return 0;
}
