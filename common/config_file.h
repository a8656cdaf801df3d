// An ordered, editable model of a plain-text configuration file.
//
// One setting ("name value") or one comment ("#text") per line. Comments and
// variables keep their file order, so a file can be read, changed and written
// back with its comments intact; variables are also found by name through an
// index. A variable's name lives only as the key of that index.
#pragma once

#include <exception>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <string>

namespace kx_config {

constexpr char commentSign = '#';

enum class ConfigEntityType { Comment = 0, Variable = 1 };

class ConfigEntity {
public:
    explicit ConfigEntity(ConfigEntityType type) : type_(type) {}
    virtual ~ConfigEntity() = default;
    // The line in its written form.
    virtual std::string get() = 0;
    ConfigEntityType getType() const { return type_; }

private:
    ConfigEntityType type_;
};

class Comment : public ConfigEntity {
public:
    explicit Comment(const std::string& text) : ConfigEntity(ConfigEntityType::Comment), text_(text) {}
    std::string get() override { return commentSign + text_; }
    std::string getPure() { return text_; }

private:
    std::string text_;
};

class ConfigFile;

class Variable : public ConfigEntity {
public:
    // `name` points to the key of the owning file's index (set by the file).
    Variable(const std::string* name, const std::string& value)
        : ConfigEntity(ConfigEntityType::Variable), name_(name), value_(value) {}
    std::string get() override { return getName() + " " + value_; }
    std::string getName() { return name_ ? *name_ : std::string(); }
    std::string getValue() { return value_; }

private:
    friend class ConfigFile;
    const std::string* name_;
    std::string value_;
};

class WrongConfigException : public std::exception {
public:
    explicit WrongConfigException(const std::string& message) : message_(message) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// A path that names something other than a configuration file: no regular
// file (a FIFO, a device, a directory), or a file larger than any
// configuration. Unlike a missing file it is never taken as empty.
class NotAConfigFileException : public WrongConfigException {
public:
    using WrongConfigException::WrongConfigException;
};

// The largest file that is read as a configuration file.
constexpr long kMaxConfigFileSize = 1L << 20;

// what() is the bare name of the missing variable.
class VariableAbsentException : public std::exception {
public:
    explicit VariableAbsentException(const std::string& name) : name_(name) {}
    const char* what() const noexcept override { return name_.c_str(); }

private:
    std::string name_;
};

// The entity's line and a newline.
std::ostream& operator<<(std::ostream& out, ConfigEntity& entity);

class ConfigFile {
public:
    using EntityList = std::list<std::shared_ptr<ConfigEntity>>;

    ConfigFile() = default;
    explicit ConfigFile(const std::string& path);
    ConfigFile(const ConfigFile& other);
    ConfigFile& operator=(const ConfigFile& other);
    virtual ~ConfigFile() = default;

    // Reads `path` on top of what this object holds. Throws
    // WrongConfigException when it cannot be opened, NotAConfigFileException
    // when it is no regular file (links followed) or larger than
    // kMaxConfigFileSize; nothing is read then.
    void load(const std::string& path);
    // Reads the file named by the stored file name; false with a message
    // when it cannot be opened or is no configuration file (as load).
    bool loadConfig(std::string& error);
    // Writes all entities to `path`, replacing it whole: the text goes to a
    // temporary file in the same directory that is then renamed over `path`,
    // so a crash leaves either the old or the new file. An existing file's
    // mode and owner are kept. When `path` is a symbolic link the file it
    // points to is written and the link stays. What cannot be replaced (a
    // device, a FIFO, a file with other hard links or mounted over another)
    // is written in place; a regular file written in place keeps its old
    // text until the new text has room (a full file system fails the save
    // with the old text whole).
    bool save(const std::string& path);
    // The text that save writes.
    std::string text() const;

    std::string operator[](const std::string& name) const;
    void addVariable(const std::string& name, const std::string& value);
    void addComment(const std::string& text);
    void removeVariable(const std::string& name);
    void removeComment(const std::string& line);
    bool commentExists(const std::string& line);
    bool variableExists(const std::string& name) const;
    void clear();

    EntityList::const_iterator begin() const { return entities_.begin(); }
    EntityList::const_iterator end() const { return entities_.end(); }

private:
    void copy_entities_from(const ConfigFile& other);
    // The read step; false with `error` set, and `not_config` true when the
    // path names no configuration file (rather than none at all).
    bool read_file(std::string& error, bool& not_config);

    std::string fileName_;
    EntityList entities_;
    std::map<std::string, EntityList::iterator> index_;
};

}  // namespace kx_config
