/*
 * Gives Windows notions a local form: registry lookups read an XML file, drive paths move below
 * the install folder, and narrow text becomes UTF-16. No function keeps state between calls, so
 * each registry lookup loads the file afresh and sees its current content.
 */
#include "QKLCommon/QKLWindows.h"

#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLCommon/QKLLog.h"
#include "QKLCommon/QKLStrings.h"

#include <boost/locale/utf.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace QKL {

std::string getStringFromReg(std::string_view key, std::string_view name)
{
    const std::string path = QKLInstanceFolders::etc().leaf("registry.xml");
    pugi::xml_document registry;
    // Trimming lets entries be indented over several lines, as blanks around a text would
    // otherwise count in the comparison.
    if (const auto loaded = registry.load_file(path.c_str(), pugi::parse_default | pugi::parse_trim_pcdata); !loaded) {
        QKL_LOG(Warning, "Cannot read %s: %s", path, loaded.description());
        return {};
    }

    for (const auto entry : registry.child("data").children("entry")) {
        if (compareNoCase(entry.child_value("key"), key) == 0 && compareNoCase(entry.child_value("name"), name) == 0)
            return entry.child_value("value");
    }
    return {};
}

std::string getenvU(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string toLocalPath(std::string_view path)
{
    std::string local(path);
    std::ranges::replace(local, '\\', '/');
    if (local.find(':') != 1 || !std::isalpha(static_cast<unsigned char>(local[0])))
        return local;

    const std::string drive(1, static_cast<char>(std::tolower(local[0])));
    // In `C:/Temp` the rest starts at index 3; for `C:` alone the search finds nothing, and the
    // cap at the size makes the rest empty.
    const auto rest = std::min(local.find_first_not_of('/', 2), local.size());
    return QKLInstanceFolders::install().leaf("drives").leaf(drive).leaf(local.substr(rest));
}

std::u16string mbsToWcs(std::string_view text)
{
    namespace utf = boost::locale::utf;
    constexpr utf::code_point REPLACEMENT = 0xFFFD;

    std::u16string wide;
    for (auto at = text.begin(); at != text.end();) {
        const auto start = at;
        auto character = utf::utf_traits<char>::decode(at, text.end());
        if (!utf::is_valid_codepoint(character)) {
            character = REPLACEMENT;
            // Steps one byte past the start, wherever decoding stopped, so a valid character right
            // behind a bad byte is kept.
            at = start + 1;
        }
        utf::utf_traits<char16_t>::encode(character, std::back_inserter(wide));
    }
    return wide;
}

bool QKLIPv6::isResembling(std::string_view address)
{
    const std::string_view digits = address.substr(0, address.find('%'));
    return std::ranges::count(digits, ':') >= 2 &&
           digits.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
}

}  // namespace QKL
