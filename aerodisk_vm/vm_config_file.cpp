#include "aerodisk_vm/vm_config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>

namespace vm_config_file {

std::string to_text(const vm_conf& conf)
{
    std::ostringstream stream;
    boost::archive::text_oarchive archive(stream, 0);
    archive << conf;
    // Taken while the archive is open: its closing line end is not wanted.
    return stream.str();
}

void from_text(const std::string& text, vm_conf& conf)
{
    std::istringstream stream(text);
    boost::archive::text_iarchive archive(stream, 0);
    archive >> conf;
}

bool write(const std::string& path, const vm_conf& conf)
{
    const std::string text = to_text(conf);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // An existing file may have been created with a wider mode.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        ok = false;
    return ok;
}

bool read(const std::string& path, vm_conf& conf)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad())
        return false;
    from_text(text.str(), conf);
    return true;
}

}  // namespace vm_config_file
