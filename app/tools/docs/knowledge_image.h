// The compact read-only form of the documentation index: one flat buffer that the build makes
// from the corpus (knowledge_build.h) and the program reads in place (KnowledgeIndex), so a search
// touches only the pages it needs and nothing is built at run time.
//
// Layout, native byte order (the build and the program run on the same machine), every number 32
// bits and every table at a multiple of 4 bytes from the start:
//   Header
//   DocEntry[docs]          corpus order
//   float lens[docs]        per record: its text's token count + 1
//   TermEntry[terms]        sorted by the term's bytes
//   PostingEntry[postings]  each term's list in record order, lists in term order
//   NameEntry[names]        lower-cased titles sorted by their bytes, each with its last record
//   strings                 the texts the entries point at (offset and length into this table)
#pragma once

#include <cstdint>

namespace tavrin::knowledge_image {

inline constexpr char kMagic[8] = {'T', 'V', 'D', 'O', 'C', 'I', 'X', '1'};

struct Header {
  char magic[8];
  uint32_t docs, terms, postings, names;
  float avgLen;              // mean of lens; 0 when there are no records
  uint32_t metaAt, metaLen;  // the meta record's text (the corpus's attribution line)
  uint32_t docsAt, lensAt, termsAt, postingsAt, namesAt, stringsAt, stringsLen;  // byte offsets
};

struct DocEntry {
  uint32_t tAt, tLen, kAt, kLen, uAt, uLen, xAt, xLen;  // title, kind, web address, text
};

struct TermEntry {
  uint32_t at, len;       // the term
  uint32_t first, count;  // its postings
};

struct PostingEntry {
  int32_t doc;  // the record's position
  float tf;     // the term's weighted count there: 3 per title token, 1 per text token
};

struct NameEntry {
  uint32_t at, len;  // the lower-cased title
  int32_t doc;       // the last record of that title
};

}  // namespace tavrin::knowledge_image
