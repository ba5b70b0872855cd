// libjpeg behind a C-style interface: see codecs_internal.h for the no-destructor rule.
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>

#include "images/pixels/codecs_internal.h"

namespace tavrin::codec_internal {
namespace {

struct ErrorState {
  jpeg_error_mgr pub;  // first, so the library's pointer is also ours
  jmp_buf jump;
  ShimError* err;
};

struct ProgressState {
  jpeg_progress_mgr pub;  // first, as above
  ErrorState* errors;
};

void failWith(ErrorState* st, const char* msg) {
  std::snprintf(st->err->text, sizeof st->err->text, "jpeg: %s", msg);
  char& first = st->err->text[6];
  if (first >= 'A' && first <= 'Z') first = static_cast<char>(first - 'A' + 'a');
  std::longjmp(st->jump, 1);
}

void onError(j_common_ptr cinfo) {
  auto* st = reinterpret_cast<ErrorState*>(cinfo->err);
  char msg[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, msg);
  failWith(st, msg);
}

// libjpeg only warns about a file that ends early and fills the rest with grey; a cut file is an
// error here. Other warnings (stray bytes between markers) are let pass.
void onMessage(j_common_ptr cinfo, int level) {
  if (level != -1) return;
  int code = cinfo->err->msg_code;
  if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER) onError(cinfo);
}

void onProgress(j_common_ptr cinfo) {
  auto* p = reinterpret_cast<ProgressState*>(cinfo->progress);
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxJPEGScans) failWith(p->errors, "too many scans");
}

// CMYK to RGB in place. Adobe's files (the common kind) store the inks inverted.
void cmykToRGBA(uint8_t* row, uint32_t width, bool inverted) {
  for (uint32_t x = 0; x < width; ++x) {
    uint8_t* p = row + size_t{x} * 4;
    uint32_t c = p[0], m = p[1], y = p[2], k = p[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    p[0] = static_cast<uint8_t>(c * k / 255);
    p[1] = static_cast<uint8_t>(m * k / 255);
    p[2] = static_cast<uint8_t>(y * k / 255);
    p[3] = 255;
  }
}

// Whether an end-of-image marker follows the start: entropy-coded data never holds 0xFF 0xD9
// (a 0xFF there is followed by 0 or a restart code), so a file cut before its end has none and
// is refused before its pixel buffer is made.
bool hasEnd(const uint8_t* data, size_t size) {
  for (size_t at = 2; at + 1 < size;) {
    const void* ff = std::memchr(data + at, 0xff, size - 1 - at);
    if (ff == nullptr) return false;
    at = static_cast<size_t>(static_cast<const uint8_t*>(ff) - data);
    if (data[at + 1] == 0xd9) return true;
    ++at;
  }
  return false;
}

}  // namespace

bool decodeJPEG(const uint8_t* data, size_t size, PixelSink sink, ShimError* err) {
  if (!hasEnd(data, size)) {
    std::snprintf(err->text, sizeof err->text, "jpeg: premature end of JPEG file");
    return false;
  }
  jpeg_decompress_struct cinfo;
  ErrorState errors;
  ProgressState progress;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = onError;
  errors.pub.emit_message = onMessage;
  errors.err = err;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  progress.pub.progress_monitor = onProgress;
  progress.errors = &errors;
  cinfo.progress = &progress.pub;
  cinfo.mem->max_memory_to_use = kMaxJPEGMemory;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);

  uint32_t w = cinfo.image_width, h = cinfo.image_height;
  if (w > kMaxSide || h > kMaxSide || uint64_t{w} * h > kMaxPixels) {
    std::snprintf(err->text, sizeof err->text, "image too large (%u\u00d7%u)", w, h);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  bool inverted = cmyk && cinfo.saw_Adobe_marker;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_width != w || cinfo.output_height != h || cinfo.output_components != 4) {
    failWith(&errors, "unexpected output layout");
  }

  uint8_t* pixels = sink.alloc(sink.self, w, h);
  if (pixels == nullptr) failWith(&errors, "out of memory");
  while (cinfo.output_scanline < h) {
    JSAMPROW row = pixels + size_t{cinfo.output_scanline} * w * 4;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) failWith(&errors, "no scan lines");
  }
  if (cmyk) {
    for (uint32_t y = 0; y < h; ++y) cmykToRGBA(pixels + size_t{y} * w * 4, w, inverted);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace tavrin::codec_internal
