#include "aerodisk_vm/vm_config_file.h"

#include "common/guarded_file.h"
#include "logging/kx_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <istream>
#include <sstream>
#include <streambuf>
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
// list's count is measured at the smallest size of its element, and the
// elements are read one by one (see the `load` of lists below) rather than
// made all at once for the count: a `disk` takes some 600 bytes in memory
// and as few as 39 characters in the text.
class bounded_text_iarchive : public boost::archive::text_iarchive_impl<bounded_text_iarchive> {
    using base = boost::archive::text_iarchive_impl<bounded_text_iarchive>;

public:
    // `keep_elements` false: every list element is read into one scratch
    // element and dropped, so a whole text is checked in little memory.
    bounded_text_iarchive(std::istream& stream, std::size_t text_size, bool keep_elements)
        : base(stream, 0), text_size_(text_size), keep_elements_(keep_elements)
    {
        init();
    }

    bool keep_elements() const { return keep_elements_; }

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
    bool keep_elements_;
    std::size_t element_chars_ = 1;  // of the list whose count comes next
};

// The lists of `vm_conf` as this archive reads them (found through the
// archive's type, in place of the library's own `load` of a vector, which
// makes all elements of the count before it reads the first): the same
// text, each element appended once it has been read.
template <class U, class A>
void load(bounded_text_iarchive& archive, std::vector<U, A>& list, const unsigned int /*version*/)
{
    boost::serialization::collection_size_type count;
    archive >> BOOST_SERIALIZATION_NVP(count);
    boost::serialization::item_version_type item_version(0);
    if (boost::serialization::library_version_type(3) < archive.get_library_version())
        archive >> BOOST_SERIALIZATION_NVP(item_version);
    list.clear();
    U element;
    for (std::size_t i = 0; i < count; ++i) {
        element = U();
        archive >> boost::serialization::make_nvp("item", element);
        if (archive.keep_elements())
            list.push_back(std::move(element));
    }
}

// An input stream buffer over text held elsewhere (not copied), which can
// tell its position.
class text_view_buffer : public std::streambuf {
public:
    explicit text_view_buffer(const std::string& text)
    {
        char* begin = const_cast<char*>(text.data());
        setg(begin, begin, begin + text.size());
    }

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override
    {
        if (offset != 0 || direction != std::ios_base::cur || (which & std::ios_base::in) == 0)
            return pos_type(off_type(-1));
        return pos_type(off_type(gptr() - eback()));
    }
};

// Loads `text` into `conf` through a bounded archive.
void load_text(const std::string& text, vm_conf& conf, bool keep_elements)
{
    text_view_buffer buffer(text);
    std::istream stream(&buffer);
    bounded_text_iarchive archive(stream, text.size(), keep_elements);
    archive >> conf;
}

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
    // The whole text is read once without keeping list elements: a damaged
    // text is refused there, before its lists take memory; a sound one is
    // then loaded.
    {
        vm_conf scratch;
        load_text(text, scratch, false);
    }
    load_text(text, conf, true);
}

bool write(const std::string& path, const vm_conf& conf)
{
    const std::string text = to_text(conf);
    // The file lies in a directory that others may write, and the text
    // holds the console password: never through a link, never into a file
    // that is not the run's.
    return kx_utils_common::write_own_work_file(path, text, 0600);
}

bool read(const std::string& path, vm_conf& conf)
{
    // Only a regular file of a bounded size: the restored file may be
    // anything that the archive or another party put there, and a FIFO
    // would hold the restore, a large or sparse file fill the memory.
    std::string text;
    const auto outcome = kx_utils_common::read_guarded_file(path, kMaxVmConfigFileSize, text);
    if (outcome != kx_utils_common::GuardedRead::Read) {
        KxLogStream(KxLogLvl::Error) << "bool vm_config_file::read(const string&, vm_conf&): can't load " << path
                                     << ": " << kx_utils_common::guarded_read_reason(outcome, kMaxVmConfigFileSize)
                                     << std::endl;
        return false;
    }
    from_text(text, conf);
    return true;
}

}  // namespace vm_config_file
