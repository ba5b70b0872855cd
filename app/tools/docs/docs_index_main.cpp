// tavrin_docs_index: the build's step that makes the documentation index image.
//   tavrin_docs_index CORPUS.jsonl.gz OUT
// writes OUT (through OUT.tmp, so a failed run leaves no half image) and prints what it holds.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/docs/knowledge_build.h"
#include "tools/docs/knowledge_image.h"

// Reads the whole compressed corpus into memory, builds the index image from it and puts the image
// in place by renaming a finished temporary file. Wrong usage exits with 2 and a failed step with
// 1, each with a message on stderr, so a build can stop on it.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tavrin_docs_index CORPUS.jsonl.gz OUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string gz((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that did not open has its fail bit set without the end-of-file bit, so both tests are
  // false.
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "tavrin_docs_index: cannot read %s\n", argv[1]);
    return 1;
  }
  auto image = tavrin::buildKnowledgeImage(gz);
  if (!image) {
    std::fprintf(stderr, "tavrin_docs_index: %s\n", image.error().message().c_str());
    return 1;
  }
  tavrin::knowledge_image::Header h{};
  // Copied out because the image is plain bytes with no promised alignment.
  std::memcpy(&h, image->data(), sizeof h);
  // An empty corpus stops here, before an existing OUT is touched.
  if (h.docs == 0) {
    std::fprintf(stderr, "tavrin_docs_index: %s holds no documentation records\n", argv[1]);
    return 1;
  }
  const std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(image->data(), static_cast<std::streamsize>(image->size()));
    // Closing flushes the buffer, so a full disk shows in the stream state tested next.
    out.close();
    if (!out) {
      std::fprintf(stderr, "tavrin_docs_index: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, argv[2], ec);
  if (ec) {
    std::fprintf(stderr, "tavrin_docs_index: %s: %s\n", argv[2], ec.message().c_str());
    return 1;
  }
  std::printf("documentation index: %u records, %u terms, %zu bytes\n", h.docs, h.terms,
              image->size());
  return 0;
}
