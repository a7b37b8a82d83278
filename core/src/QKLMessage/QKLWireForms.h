// The forms in which a message's header and tree leave the process. For the message library only.
#pragma once

#include "QKLMessage/QKLMessageHeader.h"

#include <string>
#include <string_view>

namespace QKL::Detail {

/// MessagePack never uses this byte and UTF-8 cannot hold it.
constexpr char BINARY_MARK = '\xC1';
/// The mark and the length of the rest.
constexpr std::size_t BINARY_PREFIX = 5;
constexpr std::string_view WHITE_SPACE = " \t\r\n";

/// Any bytes may name an element, as long as they cannot be mistaken for a path.
inline bool isElementName(std::string_view name)
{
    return !name.empty() && name.find('/') == std::string_view::npos;
}

// Readers fill an empty header and tree. They answer false, with the last error text set, for what they refuse.

/// `payload` is what follows the prefix.
bool readBinary(std::string_view payload, Header& header, Tree& tree);
/// `xml` is the packet without its NUL.
bool readText(std::string_view xml, Header& header, Tree& tree);
bool readDataFile(std::string_view xml, Tree& tree);

std::size_t binarySize(const Header& header, const Tree& tree);
/// At least `binarySize`, without a walk through the tree.
std::size_t binarySizeBound(const Tree& tree);
/// `packet` has room for `binarySize` bytes. Answers how many it has written.
std::size_t writeBinary(const Header& header, const Tree& tree, char* packet);
void appendText(const Header& header, const Tree& tree, std::string& packet);
std::string logText(const Header& header, const Tree& tree);
std::string dataFileText(const Tree& tree, NodeIndex data);

}  // namespace QKL::Detail
