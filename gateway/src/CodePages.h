// Conversions between UTF-8 text and the code pages the protocol speaks,
// done with iconv behind a small owner type.
#pragma once

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

namespace UntTavrel::detail {

// Owns one iconv conversion descriptor; closed when the owner goes.
class IconvHandle {
 public:
  // Opens the conversion from `from` to `to`; valid() tells whether iconv
  // knows the pair.
  IconvHandle(const char* to, const char* from) noexcept;
  ~IconvHandle();
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;

  bool valid() const noexcept { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const noexcept { return cd_; }

 private:
  iconv_t cd_;
};

// A conversion descriptor from `from` to `to` kept by this thread for its
// later conversions, in its initial shift state: iconv_open reads glibc's
// module table and allocates each time, a cost a bulk run paid for every
// field of every message. A few pairs are kept (a thread uses one or two);
// the handle is valid until the thread's next call, and the thread ends
// with them closed. Check valid() as for an IconvHandle of one's own.
const IconvHandle& CachedIconv(const char* to, const char* from);

// Runs iconv over the whole of `input`, then flushes its shift state.
// `put(data, size)` takes each run of output bytes (the buffer is aligned
// for wchar_t, and a run holds whole output units). Where iconv refuses the
// input, an invalid sequence or one cut short at the end, the shift state is
// flushed into the output first (a stateful code page shifts back to ASCII,
// so a "?" after a shifted character is a "?"), then `onInvalid(rest)` is
// called with the input not yet converted; it gives how many bytes to skip.
// Some decoders consume the byte they refuse (glibc's ISO-2022 family does
// with a final shift byte), so `rest` may be empty, and a skip never goes
// past the end of the input.
template <typename Put, typename OnInvalid>
void RunIconv(const IconvHandle& handle, std::string_view input, Put put, OnInvalid onInvalid) {
  alignas(wchar_t) char buffer[4096];
  auto* in = const_cast<char*>(input.data());
  std::size_t inLeft = input.size();
  while (true) {
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    const std::size_t rc =
        iconv(handle.get(), inLeft > 0 ? &in : nullptr, &inLeft, &outPtr, &outLeft);
    put(static_cast<const char*>(buffer), sizeof buffer - outLeft);
    if (rc != static_cast<std::size_t>(-1)) {
      if (inLeft > 0) continue;
      outPtr = buffer;
      outLeft = sizeof buffer;
      iconv(handle.get(), nullptr, nullptr, &outPtr, &outLeft);
      put(static_cast<const char*>(buffer), sizeof buffer - outLeft);
      return;
    }
    if (errno == E2BIG) continue;
    outPtr = buffer;
    outLeft = sizeof buffer;
    iconv(handle.get(), nullptr, nullptr, &outPtr, &outLeft);
    put(static_cast<const char*>(buffer), sizeof buffer - outLeft);
    const std::size_t skip = std::min<std::size_t>(onInvalid(std::string_view(in, inLeft)), inLeft);
    in += skip;
    inLeft -= skip;
    if (inLeft == 0) return;
  }
}

// Length of the well-formed UTF-8 sequence that starts at text[0] (1 to 4),
// or 0 when none starts there: a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF, a sequence cut short. `text` must
// not be empty.
std::size_t WellFormedLength(std::string_view text);

// UTF-8 text into the named code page; each character the code page cannot
// hold, and each byte of malformed UTF-8, becomes one "?". Falls back to
// ASCII with "?" if iconv does not know the code page.
std::string Utf8ToCodePage(std::string_view text, const char* codePage);

// Bytes in the named charset into UTF-8, U+FFFD for each byte that is not
// valid there. A charset iconv cannot use (or an empty name) is read as
// ISO-8859-1, each byte one character.
std::string CodePageToUtf8(std::string_view bytes, std::string_view charset);

// The charset parameter of a Content-Type value, unquoted; "" when none.
std::string CharsetOf(std::string_view contentType);

}  // namespace UntTavrel::detail
