// How many elements of an XML document sit directly inside a <dict> or an <array>, counted from its bytes before
// the parser builds anything, so that a document whose containers cannot hold their values within its budget is
// refused without being parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::plist {

struct ContainerChildren {
  std::size_t in_dicts = 0;
  std::size_t in_arrays = 0;
};

// Never more than the parser will find: the scan follows UTF-8 markup (elements, end tags, comments, CDATA,
// processing instructions, a document type without an internal subset, quoted attribute values) and stops where
// the parser stops (a NUL byte) or at the first thing it does not follow, with what it counted before it.
// `max_depth` bounds the nesting it follows; a document nested deeper is refused when it is read.
ContainerChildren count_container_children(std::span<const std::uint8_t> bytes, std::size_t max_depth);

// The '<' bytes of a document, and those of them not followed by '/' (which opens an end tag): in a document whose
// containers the scan above counts, never fewer than its elements. And its '=' bytes before a quote (white space
// between them allowed), never fewer than its attributes, each of which has one.
//
// `nodes` is never less than the nodes of the parser's tree: an element (or CDATA section) starts at a '<' and a
// kept text ends at one, and both may be at the same '<'. Each markup ends at a '>' of its own, so the '>' bytes
// count the elements, the texts that end at a markup that makes no node (an end tag, a comment) and the texts that
// end in a '>' of their own; the texts left end at a '<' not opening an end tag whose last byte before (white space
// and the zero bytes of UTF-16 or UTF-32 passed over) is another, and those are counted one by one; a text at the
// end and a markup the document breaks off inside are one each. Nor is it more than two for each '<' not opening an
// end tag and one for each other '<', plus one: a text of '>' bytes is one node.
struct Marks {
  std::size_t all = 0;
  std::size_t element_starts = 0;
  std::size_t equals = 0;
  std::size_t nodes = 0;
};
Marks count_marks(std::span<const std::uint8_t> bytes);

// The bytes of the parser's copy of a document, at most: the document's size, more where the parser converts it to
// UTF-8 first (UTF-16 makes up to three bytes of two, a document declared Latin-1 up to two of one).
std::size_t parser_copy_size(std::span<const std::uint8_t> bytes);

}  // namespace platform::plist
