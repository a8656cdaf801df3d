#include "common/config_file.h"

#include "common/guarded_file.h"
#include "common/korvanex_common.h"
#include "common/kx_utils_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/algorithm/string/trim.hpp>

namespace kx_config {

std::ostream& operator<<(std::ostream& out, ConfigEntity& entity) {
    out << entity.get() << std::endl;
    return out;
}

ConfigFile::ConfigFile(const std::string& path) : fileName_(path) {
    std::string error;
    bool not_config = false;
    if (!read_file(error, not_config)) {
        if (not_config) throw NotAConfigFileException(error);
        throw WrongConfigException(error);
    }
}

ConfigFile::ConfigFile(const ConfigFile& other) { copy_entities_from(other); }

ConfigFile& ConfigFile::operator=(const ConfigFile& other) {
    // Copy first, then take the copy over: assigning a file to itself keeps
    // its data, and a failed copy leaves this object unchanged. Swapping the
    // containers keeps the index's iterators and the names' addresses valid.
    ConfigFile copy(other);
    entities_.swap(copy.entities_);
    index_.swap(copy.index_);
    fileName_.clear();
    return *this;
}

void ConfigFile::copy_entities_from(const ConfigFile& other) {
    for (const auto& entity : other.entities_) {
        if (auto* variable = dynamic_cast<kx_config::Variable*>(entity.get()))
            addVariable(variable->getName(), variable->getValue());
        else if (auto* comment = dynamic_cast<kx_config::Comment*>(entity.get()))
            addComment(comment->getPure());
        else
            throw WrongConfigException("Unsupported format data " +
                                       korvanex_common::single_quoted(entity->get()));
    }
}

void ConfigFile::load(const std::string& path) {
    fileName_ = path;
    std::string error;
    bool not_config = false;
    if (!read_file(error, not_config)) {
        if (not_config) throw NotAConfigFileException(error);
        throw WrongConfigException(error);
    }
}

bool ConfigFile::loadConfig(std::string& error) {
    bool not_config = false;
    return read_file(error, not_config);
}

namespace {

// The whole text of the configuration file at `path`, read through the
// program's guarded reader: only a regular file (links followed) of at most
// kMaxConfigFileSize bytes; a FIFO or a device is never waited for.
bool read_config_text(const std::string& path, std::string& text, std::string& error, bool& not_config) {
    not_config = false;
    const std::string quoted = korvanex_common::single_quoted(path);
    switch (kx_utils_common::read_guarded_file(path, static_cast<std::size_t>(kMaxConfigFileSize), text)) {
        case kx_utils_common::GuardedRead::Read:
            return true;
        case kx_utils_common::GuardedRead::NotRegular:
            error = "Can't load file " + quoted + ": it is not a regular file";
            not_config = true;
            return false;
        case kx_utils_common::GuardedRead::TooLarge:
            error = "Can't load file " + quoted + ": it is larger than " + std::to_string(kMaxConfigFileSize) +
                    " bytes, no configuration file";
            not_config = true;
            return false;
        default:
            error = "Can't open file " + quoted;
            return false;
    }
}

}  // namespace

bool ConfigFile::read_file(std::string& error, bool& not_config) {
    std::string content;
    if (!read_config_text(fileName_, content, error, not_config)) return false;
    std::istringstream in(content);
    std::string line;
    while (!in.eof() && !in.fail()) {
        std::getline(in, line);
        boost::algorithm::trim(line);
        if (line.empty()) continue;
        if (line[0] == commentSign) {
            addComment(line.substr(1));
            continue;
        }
        const std::size_t name_end = line.find_first_of(" \t");
        if (name_end == std::string::npos) {
            addVariable(line, "");
            continue;
        }
        const std::size_t value_start = line.find_first_not_of(" \t", name_end);
        addVariable(line.substr(0, name_end),
                    value_start == std::string::npos ? std::string() : line.substr(value_start));
    }
    return true;
}

std::string ConfigFile::text() const {
    std::ostringstream out;
    for (const auto& entity : entities_) out << *entity;
    return out.str();
}

namespace {

// The mode that a newly created file gets from this process.
mode_t default_new_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The file that `path` names once every symbolic link in its last component
// is followed (a link to a link included); `path` itself when it is no link
// or does not exist. A relative link is taken from the directory of the
// link. False for a loop of links or a link that cannot be read.
bool follow_links(const std::string& path, std::string& file) {
    // The limit that the system applies to a path's links.
    constexpr int kMaxLinks = 40;
    file = path;
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlink(file.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return false;
        const std::string points_to(target.data(), static_cast<std::size_t>(n));
        if (!points_to.empty() && points_to[0] == '/') {
            file = points_to;
        } else {
            const std::size_t slash = file.rfind('/');
            file = (slash == std::string::npos ? std::string() : file.substr(0, slash + 1)) + points_to;
        }
    }
    return false;
}

}  // namespace

namespace {

// Writes `len` bytes at `offset`, repeating short writes.
bool write_all_at(int fd, const char* data, std::size_t len, off_t offset) {
    while (len > 0) {
        const ssize_t n = ::pwrite(fd, data, len, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

// Replaces the text of the regular file open on `fd` (of `old_size` bytes)
// by `content` without losing the old text to a full file system: the part
// of the new text beyond the old length is written first, which takes all
// the room the new text needs; only when that has succeeded is the old text
// overwritten from the start and the file cut to the new length. A failed
// first step cuts the file back to its old length.
bool overwrite_regular_file(int fd, const std::string& content, off_t old_size) {
    const std::size_t old_length = static_cast<std::size_t>(old_size);
    if (content.size() > old_length) {
        if (!write_all_at(fd, content.data() + old_length, content.size() - old_length, old_size)) {
            if (::ftruncate(fd, old_size) != 0) {
                // The old text itself is untouched; only the tail stays.
            }
            return false;
        }
    }
    if (!write_all_at(fd, content.data(), std::min(content.size(), old_length), 0)) return false;
    if (content.size() < old_length && ::ftruncate(fd, static_cast<off_t>(content.size())) != 0) return false;
    return ::fsync(fd) == 0;
}

// Writes `content` into the file that `path` names without replacing the
// file: for what is not a regular file (a device, a FIFO), and for a file
// that other names or a mount also show. A FIFO without a reader fails at
// once instead of waiting for one.
bool write_in_place(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    // Writes wait for a slow reader as an ordinary open file's do.
    const int flags = ::fcntl(fd, F_GETFL);
    bool ok = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
    struct stat st {};
    ok = ok && ::fstat(fd, &st) == 0;
    if (ok && S_ISREG(st.st_mode))
        ok = overwrite_regular_file(fd, content, st.st_size);
    else
        ok = ok && kx_utils_common::write_all(fd, content);
    ok = (::close(fd) == 0) && ok;
    return ok;
}

}  // namespace

bool ConfigFile::save(const std::string& given_path) {
    const std::string content = text();

    // A symbolic link stays a link: the file it points to is replaced, and
    // the temporary file is made beside that file so the rename stays on
    // its file system.
    std::string path;
    if (!follow_links(given_path, path)) return false;

    struct stat old {};
    const bool replacing = ::stat(path.c_str(), &old) == 0;
    if (replacing && S_ISDIR(old.st_mode)) return false;
    // Only a regular file of one name is replaced by a new file. A device
    // or a FIFO would become a regular file, and the other hard links of a
    // file would keep the old text.
    if (replacing && (!S_ISREG(old.st_mode) || old.st_nlink > 1)) return write_in_place(path, content);

    std::vector<char> temp_name(path.begin(), path.end());
    const std::string suffix = ".tmpXXXXXX";
    temp_name.insert(temp_name.end(), suffix.begin(), suffix.end());
    temp_name.push_back('\0');
    const int fd = ::mkostemp(temp_name.data(), O_CLOEXEC);
    if (fd < 0) return false;

    bool ok = kx_utils_common::write_all(fd, content);
    if (replacing) {
        ok = ok && ::fchmod(fd, old.st_mode & 07777) == 0;
        if (ok && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
            // Keeping the owner needs privileges; the content matters more.
        }
    } else {
        ok = ok && ::fchmod(fd, default_new_file_mode()) == 0;
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok && std::rename(temp_name.data(), path.c_str()) != 0) {
        // A file mounted over (a bind mount) cannot be replaced: it is
        // written in place, as the only way its text can change.
        const int error = errno;
        ::unlink(temp_name.data());
        return replacing && error == EBUSY && write_in_place(path, content);
    }
    if (!ok) ::unlink(temp_name.data());
    return ok;
}

std::string ConfigFile::operator[](const std::string& name) const {
    auto it = index_.find(name);
    if (it == index_.end()) throw VariableAbsentException(name);
    return static_cast<kx_config::Variable&>(**it->second).getValue();
}

void ConfigFile::addVariable(const std::string& name, const std::string& value) {
    auto it = index_.find(name);
    if (it != index_.end()) {
        static_cast<kx_config::Variable&>(**it->second).value_ = value;
        return;
    }
    auto variable = std::make_shared<kx_config::Variable>(nullptr, value);
    auto position = entities_.insert(entities_.end(), variable);
    auto entry = index_.emplace(name, position).first;
    variable->name_ = &entry->first;
}

void ConfigFile::addComment(const std::string& text) {
    entities_.push_back(std::make_shared<kx_config::Comment>(text));
}

void ConfigFile::removeVariable(const std::string& name) {
    auto it = index_.find(name);
    if (it == index_.end()) throw VariableAbsentException(name);
    entities_.erase(it->second);
    index_.erase(it);
}

void ConfigFile::removeComment(const std::string& line) {
    for (auto it = entities_.begin(); it != entities_.end(); ++it) {
        if ((*it)->getType() == ConfigEntityType::Comment && (*it)->get() == line) {
            entities_.erase(it);
            return;
        }
    }
}

bool ConfigFile::commentExists(const std::string& line) {
    for (const auto& entity : entities_)
        if (entity->getType() == ConfigEntityType::Comment && entity->get() == line) return true;
    return false;
}

bool ConfigFile::variableExists(const std::string& name) const { return index_.count(name) != 0; }

void ConfigFile::clear() {
    index_.clear();
    entities_.clear();
    fileName_.clear();
}

}  // namespace kx_config
