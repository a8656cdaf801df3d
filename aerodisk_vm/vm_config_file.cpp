#include "aerodisk_vm/vm_config_file.h"

#include "common/kx_utils_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/collection_size_type.hpp>

namespace {

// The fewest characters that one element of a list takes in the text: each
// of its values is at least one digit followed by one separator (an empty
// text is "0" and the blank before its characters). A disk holds 19 texts and
// one integer, a network 7 texts; the last separator may be missing.
template <class T>
constexpr std::size_t min_element_chars = 1;
template <>
constexpr std::size_t min_element_chars<disk> = 2 * 20 - 1;
template <>
constexpr std::size_t min_element_chars<network> = 2 * 7 - 1;

// The library's text archive, except that a text length or an element count
// that the rest of the text cannot hold is refused with the archive
// exception of a text cut short, before anything is allocated for it. A
// list's count is measured at the smallest size of its element, so the
// memory that a damaged or hostile file makes the reader take stays within
// a small multiple of the file's size (a `disk` takes some 600 bytes in
// memory and at least 39 characters in the text).
class bounded_text_iarchive : public boost::archive::text_iarchive_impl<bounded_text_iarchive> {
    using base = boost::archive::text_iarchive_impl<bounded_text_iarchive>;

public:
    bounded_text_iarchive(std::istream& stream, std::size_t text_size)
        : base(stream, 0), text_size_(text_size)
    {
        init();
    }

    // Called by the library (through load_access) for each primitive value.
    using base::load;
    using base::load_override;

    // A list: its count, which the library reads next, is judged by the
    // smallest text of one of its elements.
    template <class U, class A>
    void load_override(std::vector<U, A>& list)
    {
        element_chars_ = min_element_chars<U>;
        base::load_override(list);
    }

    void load(std::string& text)
    {
        std::size_t size = 0;
        *this->This() >> size;
        is.get();  // the blank between the length and the characters
        check(size, 1);
        text.resize(size);
        if (size > 0)
            is.read(&text[0], static_cast<std::streamsize>(size));
    }

    void load(boost::serialization::collection_size_type& count)
    {
        std::size_t value = 0;
        base::load(value);
        const std::size_t element_chars = element_chars_;
        element_chars_ = 1;
        check(value, element_chars);
        count = boost::serialization::collection_size_type(value);
    }

private:
    // Refuses `wanted` items of `item_chars` characters each when the rest
    // of the text is shorter.
    void check(std::size_t wanted, std::size_t item_chars)
    {
        const std::streamoff position = is.tellg();
        const std::size_t used = position < 0 ? text_size_ : static_cast<std::size_t>(position);
        if (used > text_size_ || wanted > (text_size_ - used) / item_chars)
            boost::serialization::throw_exception(
                boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
    }

    std::size_t text_size_;
    std::size_t element_chars_ = 1;  // of the list whose count comes next
};

}  // namespace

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
    bounded_text_iarchive archive(stream, text.size());
    archive >> conf;
}

bool write(const std::string& path, const vm_conf& conf)
{
    const std::string text = to_text(conf);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // An existing file may have been created with a wider mode.
    bool ok = ::fchmod(fd, 0600) == 0 && kx_utils_common::write_all(fd, text);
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
