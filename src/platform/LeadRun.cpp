// The run of lead-byte values at the end of a string, counted backwards:
// byte by byte through the table, or, on x86 CPUs that have them, 16 bytes
// at a time with SSE2 or 32 with AVX2, by the table's range test
// (LeadRange). The vector functions carry their own target attributes, so
// that the rest of the module keeps the build's baseline (the 32-bit DLL's
// has no SSE2); which one runs is chosen with the table, once, when the
// module starts (TakeCodePage), from the CPU's features.
#include <cstddef>
#include <initializer_list>

#include "platform/LeadBytes.h"
#include "platform/Platform.h"

#if defined(__i386__) || defined(__x86_64__)
#define QORV_LEAD_RUN_X86
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace QORV::Platform {
namespace {

std::size_t ScalarRun(const unsigned char* text, std::size_t length,
                      const LeadByteTable& table) noexcept {
  std::size_t run = 0;
  while (run < length && table.lead[text[length - 1 - run]]) ++run;
  return run;
}

#ifdef QORV_LEAD_RUN_X86

// The vector functions' attributes. On 32-bit x86 a caller built by another
// compiler may keep the stack 4-byte aligned; realign it for the vectors.
#if defined(__i386__)
#define QORV_SSE2 __attribute__((target("sse2"), force_align_arg_pointer))
#define QORV_AVX2 __attribute__((target("avx2"), force_align_arg_pointer))
#else
#define QORV_SSE2 __attribute__((target("sse2")))
#define QORV_AVX2 __attribute__((target("avx2")))
#endif

// Index of the highest set bit of `bits`, which is not zero.
inline unsigned Highest(unsigned bits) {
  return 31u - static_cast<unsigned>(__builtin_clz(bits));
}

// The bits below bit `n`, n < 32.
inline unsigned Below(std::size_t n) { return (1u << n) - 1u; }

// The range's operands in 16-byte vectors.
struct Range16 {
  __m128i flip;
  __m128i low;
  __m128i span;
};

__attribute__((target("sse2"), always_inline)) inline Range16 Load16(
    const LeadRange& r) {
  return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(r.flip)),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.low)),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.span))};
}

// Each byte of `v` less the range's start: a lead byte gives at most span.
__attribute__((target("sse2"), always_inline)) inline __m128i Offsets(
    __m128i v, const Range16& r) {
  return _mm_sub_epi8(_mm_xor_si128(v, r.flip), r.low);
}

// Bit i set when the offset of byte i, of offsets `u`, is in the range.
__attribute__((target("sse2"), always_inline)) inline unsigned InRange(
    __m128i u, const Range16& r) {
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(u, r.span), r.span)));
}

__attribute__((target("sse2"), always_inline)) inline unsigned LeadBits(
    __m128i v, const Range16& r) {
  return InRange(Offsets(v, r), r);
}

// By 64, then 16 bytes, then the first 16 bytes again or, in a string
// shorter than that, by 8 and byte by byte.
QORV_SSE2 std::size_t Sse2Run(const unsigned char* text, std::size_t length,
                              const LeadByteTable& table) noexcept {
  const Range16 r = Load16(table.range);
  std::size_t end = length;  // bytes from `end` on are all lead bytes
  // 64 bytes a step while they are all lead bytes (the largest offset of
  // the four vectors is in the range); the 16-byte steps below then find
  // where the run starts.
  for (; end >= 64; end -= 64) {
    const auto* at = reinterpret_cast<const __m128i*>(text + end - 64);
    const __m128i most =
        _mm_max_epu8(_mm_max_epu8(Offsets(_mm_loadu_si128(at), r),
                                  Offsets(_mm_loadu_si128(at + 1), r)),
                     _mm_max_epu8(Offsets(_mm_loadu_si128(at + 2), r),
                                  Offsets(_mm_loadu_si128(at + 3), r)));
    if (InRange(most, r) != 0xFFFFu) break;
  }
  for (; end >= 16; end -= 16) {
    const __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + end - 16));
    const unsigned other = ~LeadBits(v, r) & 0xFFFFu;
    if (other != 0) return length - 1 - (end - 16 + Highest(other));
  }
  if (end == 0) return length;
  if (length >= 16) {
    // The first 16 bytes again, of which the first `end` are left.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    const unsigned other = ~LeadBits(v, r) & Below(end);
    return other != 0 ? length - 1 - Highest(other) : length;
  }
  if (end >= 8) {
    const __m128i v =
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(text + end - 8));
    const unsigned other = ~LeadBits(v, r) & 0xFFu;
    if (other != 0) return length - 1 - (end - 8 + Highest(other));
    end -= 8;
    if (end == 0) return length;
    const __m128i first =
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(text));
    const unsigned rest = ~LeadBits(first, r) & Below(end);
    return rest != 0 ? length - 1 - Highest(rest) : length;
  }
  return length - end + ScalarRun(text, end, table);
}

// The same in 32-byte vectors.
struct Range32 {
  __m256i flip;
  __m256i low;
  __m256i span;
};

__attribute__((target("avx2"), always_inline)) inline Range32 Load32(
    const LeadRange& r) {
  return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.flip)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.low)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.span))};
}

__attribute__((target("avx2"), always_inline)) inline __m256i Offsets(
    const unsigned char* at, const Range32& r) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  return _mm256_sub_epi8(_mm256_xor_si256(v, r.flip), r.low);
}

__attribute__((target("avx2"), always_inline)) inline unsigned InRange(
    __m256i u, const Range32& r) {
  return static_cast<unsigned>(_mm256_movemask_epi8(
      _mm256_cmpeq_epi8(_mm256_max_epu8(u, r.span), r.span)));
}

// For strings of at least 32 bytes; shorter ones go to Sse2Run.
QORV_AVX2 std::size_t Avx2Run(const unsigned char* text, std::size_t length,
                              const LeadByteTable& table) noexcept {
  const Range32 r = Load32(table.range);
  std::size_t end = length;  // bytes from `end` on are all lead bytes
  // 128 bytes a step while they are all lead bytes; the 32-byte steps
  // below then find where the run starts.
  for (; end >= 128; end -= 128) {
    const unsigned char* at = text + end - 128;
    const __m256i most = _mm256_max_epu8(
        _mm256_max_epu8(Offsets(at, r), Offsets(at + 32, r)),
        _mm256_max_epu8(Offsets(at + 64, r), Offsets(at + 96, r)));
    if (InRange(most, r) != 0xFFFFFFFFu) break;
  }
  for (; end >= 32; end -= 32) {
    const unsigned other = ~InRange(Offsets(text + end - 32, r), r);
    if (other != 0) return length - 1 - (end - 32 + Highest(other));
  }
  if (end == 0) return length;
  // The first 32 bytes again, of which the first `end` are left.
  const unsigned other = ~InRange(Offsets(text, r), r) & Below(end);
  return other != 0 ? length - 1 - Highest(other) : length;
}

// What this CPU answers decides which returns are taken; the tests run on
// one that has both.
// GCOVR_EXCL_START
bool CpuHas(LeadScan scan) {
  unsigned a = 0;
  unsigned b = 0;
  unsigned c = 0;
  unsigned d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  if (scan == LeadScan::Sse2) return (d & bit_SSE2) != 0;
  // AVX2 needs the system to save the 256-bit registers (OSXSAVE, and XCR0
  // with the SSE and AVX states).
  if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return false;
  unsigned xcr0 = 0;
  unsigned xcr0High = 0;
  __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
  if ((xcr0 & 6u) != 6u) return false;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b & bit_AVX2) != 0;
}
// GCOVR_EXCL_STOP

#endif  // QORV_LEAD_RUN_X86

}  // namespace

bool CanRun(LeadScan scan) noexcept {
  if (scan == LeadScan::Scalar) return true;
#ifdef QORV_LEAD_RUN_X86
  return CpuHas(scan);
#else
  return false;
#endif
}

void ChooseLeadScan(LeadByteTable& table) noexcept {
  table.oneRange = false;
  table.range = LeadRange{};
  table.scan = LeadScan::Scalar;
  // The lead bytes as they stand, then with bit 5 flipped (which joins
  // 932's two ranges): one range when every value between the lowest and
  // the highest is a lead byte. The table comes from the platform, so this
  // holds for whatever code page it names, or falls back to the table.
  for (unsigned flip : {0x00u, 0x20u}) {
    int low = 256;
    int high = -1;
    for (unsigned b = 0; b < 256; ++b) {
      if (!table.lead[b]) continue;
      const int v = static_cast<int>(b ^ flip);
      low = v < low ? v : low;
      high = v > high ? v : high;
    }
    if (high < 0) return;  // no lead bytes: the size rule never scans
    bool whole = true;
    for (int v = low; v <= high; ++v) {
      whole = whole && table.lead[static_cast<unsigned>(v) ^ flip];
    }
    if (!whole) continue;
    table.oneRange = true;
    for (int i = 0; i < 32; ++i) {
      table.range.flip[i] = static_cast<unsigned char>(flip);
      table.range.low[i] = static_cast<unsigned char>(low);
      table.range.span[i] = static_cast<unsigned char>(high - low);
    }
    break;
  }
  if (table.oneRange) {
    table.scan = WidestScan(CanRun(LeadScan::Sse2), CanRun(LeadScan::Avx2));
  }
}

LeadScan WidestScan(bool sse2, bool avx2) noexcept {
  if (avx2) return LeadScan::Avx2;
  return sse2 ? LeadScan::Sse2 : LeadScan::Scalar;
}

std::size_t TrailingLeadRun(const char* text, std::size_t length) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const LeadByteTable& table = ModuleCodePage::Table();
  switch (table.scan) {
#ifdef QORV_LEAD_RUN_X86
    case LeadScan::Avx2:
      if (length >= 32) return Avx2Run(bytes, length, table);
      // A shorter string fits no 32-byte step: SSE2 counts it.
      [[fallthrough]];
    case LeadScan::Sse2:
      return Sse2Run(bytes, length, table);
#endif
    default:
      return ScalarRun(bytes, length, table);
  }
}

}  // namespace QORV::Platform
