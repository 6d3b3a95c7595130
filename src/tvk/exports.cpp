/*
 * Lists the names a shared library exports by parsing the file's bytes, without loading it.
 * `read_library_exports` reads the whole file, picks the ELF or PE parser from the leading bytes,
 * then sorts the names and drops duplicates. Both parsers go through `Bytes`, whose reads yield
 * nothing when out of range, and turn such a gap in a structure they need into a `Format` error.
 * For ELF files the size of the debug sections is summed as well.
 */
#include "tvk/exports.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "tvk/internal/file_util.h"

namespace talvik::tvk {
namespace fs = std::filesystem;
namespace {

// Little-endian reads at an offset, bounds-checked: every offset in these formats comes from
// the file and may point anywhere.
class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  std::size_t size() const { return data_.size(); }

  template <class T>
  std::optional<T> get(std::uint64_t off) const {
    // Testing `off` first keeps the subtraction from wrapping. With 64 bytes of data, a 4-byte
    // read at 62 fails because only 2 bytes remain.
    if (off > data_.size() || data_.size() - off < sizeof(T)) return std::nullopt;
    T v{};
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      // The cast to unsigned char stops bytes from 0x80 up being sign-extended, and the cast to T
      // makes the shift wide enough for 64-bit values. Bytes 50 45 00 00 read as 0x00004550.
      v |= static_cast<T>(static_cast<T>(static_cast<unsigned char>(data_[off + i])) << (8 * i));
    }
    return v;
  }

  // The NUL-terminated text at `off`, within the range [off, limit).
  std::optional<std::string_view> cstr(std::uint64_t off, std::uint64_t limit) const {
    // Text with no NUL before the limit counts as unreadable and is not cut short. The returned
    // view points into the file's data and lives no longer than that.
    limit = std::min<std::uint64_t>(limit, data_.size());
    if (off >= limit) return std::nullopt;
    std::string_view rest = data_.substr(off, limit - off);
    std::size_t end = rest.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    return rest.substr(0, end);
  }

 private:
  std::string_view data_;
};

PackageError broken(const fs::path& file, std::string_view what) {
  return PackageError::format(fmt::format("动态库结构损坏: {}: {}", file.string(), what));
}

// Section type of the dynamic symbol table, the one the loader uses. The full symbol table has
// another type and is passed over.
constexpr std::uint32_t kShtDynsym = 11;

PackageResult<std::vector<std::string>> elf_exports(const Bytes& b, const fs::path& file,
                                                    std::uint64_t& debug_bytes) {
  // This read and the next are dereferenced unchecked, so the caller must have made sure that the
  // file holds at least 6 bytes.
  const bool is64 = *b.get<std::uint8_t>(4) == 2;
  if (*b.get<std::uint8_t>(5) != 1) return std::unexpected(broken(file, "仅支持小端 ELF"));
  // The 32-bit header has narrower address and offset fields, so this offset is 4 bytes wide there
  // and the fields after it sit earlier.
  std::optional<std::uint64_t> shoff = b.get<std::uint64_t>(0x28);
  if (!is64) {
    auto off32 = b.get<std::uint32_t>(0x20);
    shoff = off32 ? std::optional<std::uint64_t>(*off32) : std::nullopt;
  }
  auto shentsize = b.get<std::uint16_t>(is64 ? 0x3A : 0x2E);
  auto shnum = b.get<std::uint16_t>(is64 ? 0x3C : 0x30);
  if (!shoff || !shentsize || !shnum) return std::unexpected(broken(file, "文件头截断"));
  if (*shoff == 0 || *shnum == 0) return std::unexpected(broken(file, "没有节头表"));

  struct Section {
    std::uint32_t type = 0, link = 0;
    std::uint64_t offset = 0, size = 0, entsize = 0;
  };
  auto section = [&](std::uint32_t i) -> std::optional<Section> {
    // Headers are spaced by the entry size the file declares. Widening `i` first makes the product
    // 64-bit.
    std::uint64_t at = *shoff + std::uint64_t{i} * *shentsize;
    Section s;
    auto type = b.get<std::uint32_t>(at + 4);
    auto link = b.get<std::uint32_t>(at + (is64 ? 0x28 : 0x18));
    if (!type || !link) return std::nullopt;
    s.type = *type;
    s.link = *link;
    if (is64) {
      auto off = b.get<std::uint64_t>(at + 0x18), size = b.get<std::uint64_t>(at + 0x20),
           ent = b.get<std::uint64_t>(at + 0x38);
      if (!off || !size || !ent) return std::nullopt;
      s.offset = *off, s.size = *size, s.entsize = *ent;
    } else {
      auto off = b.get<std::uint32_t>(at + 0x10), size = b.get<std::uint32_t>(at + 0x14),
           ent = b.get<std::uint32_t>(at + 0x24);
      if (!off || !size || !ent) return std::nullopt;
      s.offset = *off, s.size = *size, s.entsize = *ent;
    }
    return s;
  };

  // Debug information, which an author may want out of the package: the sections whose
  // names (in the section-name table) begin with ".debug_". A table that cannot be read only
  // leaves the figure at 0.
  if (auto shstrndx = b.get<std::uint16_t>(is64 ? 0x3E : 0x32); shstrndx && *shstrndx < *shnum) {
    if (auto names_sec = section(*shstrndx)) {
      for (std::uint32_t i = 0; i < *shnum; ++i) {
        auto s = section(i);
        auto name_off = b.get<std::uint32_t>(*shoff + std::uint64_t{i} * *shentsize);
        // Stopping is enough here: the loop below reads the same headers and reports one that is
        // cut off.
        if (!s || !name_off) break;
        auto name = b.cstr(names_sec->offset + *name_off, names_sec->offset + names_sec->size);
        if (name && name->starts_with(".debug_")) debug_bytes += s->size;
      }
    }
  }

  std::vector<std::string> names;
  bool found = false;
  for (std::uint32_t i = 0; i < *shnum; ++i) {
    auto s = section(i);
    if (!s) return std::unexpected(broken(file, "节头表截断"));
    if (s->type != kShtDynsym) continue;
    found = true;
    // A dynamic symbol table's link field is the index of the section that holds its names.
    auto strtab = s->link < *shnum ? section(s->link) : std::nullopt;
    if (!strtab) return std::unexpected(broken(file, "动态符号表的字符串表缺失"));
    const std::uint64_t entsize = is64 ? 24 : 16;
    if (s->entsize != 0 && s->entsize < entsize)
      return std::unexpected(broken(file, "符号表项过小"));
    // A declared size of 0 falls back to the standard one, which also avoids dividing by zero. A
    // larger size is used as the stride: 96 bytes at 24 each give 4 entries, of which 1 to 3 are
    // read.
    const std::uint64_t step = s->entsize != 0 ? s->entsize : entsize;
    const std::uint64_t count = s->size / step;
    for (std::uint64_t k = 1; k < count; ++k) {  // entry 0 is the null symbol
      std::uint64_t at = s->offset + k * step;
      auto name = b.get<std::uint32_t>(at);
      // 64-bit entries keep these three fields right after the name, while 32-bit entries put
      // value and size first.
      auto info = b.get<std::uint8_t>(at + (is64 ? 4 : 12));
      auto other = b.get<std::uint8_t>(at + (is64 ? 5 : 13));
      auto shndx = b.get<std::uint16_t>(at + (is64 ? 6 : 14));
      if (!name || !info || !other || !shndx) return std::unexpected(broken(file, "符号表截断"));
      // Binding is the high half of the byte: 0x12 gives 1, global. The low half, the symbol type,
      // is not tested, so exported data is listed along with functions.
      const unsigned bind = *info >> 4;
      const unsigned visibility = *other & 3;
      if (*shndx == 0) continue;                         // undefined: imported, not exported
      if (bind != 1 && bind != 2) continue;              // neither global nor weak
      if (visibility != 0 && visibility != 3) continue;  // hidden or internal
      auto text = b.cstr(strtab->offset + *name, strtab->offset + strtab->size);
      if (!text) return std::unexpected(broken(file, "符号名越界"));
      if (!text->empty()) names.emplace_back(*text);
    }
  }
  // A table that exists but exports nothing is no error and gives an empty list.
  if (!found) return std::unexpected(broken(file, "没有动态符号表（不是共享库？）"));
  return names;
}

// Follows the headers to the export directory and reads its name table. A library without exports
// gives an empty list, and functions exported by ordinal alone do not appear, having no name
// there.
PackageResult<std::vector<std::string>> pe_exports(const Bytes& b, const fs::path& file) {
  auto pe = b.get<std::uint32_t>(0x3C);
  if (!pe || b.get<std::uint32_t>(*pe) != std::uint32_t{0x00004550}) {
    return std::unexpected(broken(file, "缺少 PE 头"));
  }
  // The signature takes 4 bytes and the COFF header after it 20, which puts the optional header at
  // `coff + 20`.
  const std::uint64_t coff = *pe + 4;
  auto sections = b.get<std::uint16_t>(coff + 2);
  auto opt_size = b.get<std::uint16_t>(coff + 16);
  const std::uint64_t opt = coff + 20;
  auto magic = b.get<std::uint16_t>(opt);
  if (!sections || !opt_size || !magic) return std::unexpected(broken(file, "PE 头截断"));
  // PE32+ widens several fields, which moves the directory count and the first directory entry,
  // the export table, 16 bytes further on.
  const bool plus = *magic == 0x20b;
  if (!plus && *magic != 0x10b) return std::unexpected(broken(file, "未知的可选头"));
  auto ndirs = b.get<std::uint32_t>(opt + (plus ? 108 : 92));
  if (!ndirs) return std::unexpected(broken(file, "PE 头截断"));
  std::vector<std::string> names;
  if (*ndirs == 0) return names;
  auto export_rva = b.get<std::uint32_t>(opt + (plus ? 112 : 96));
  if (!export_rva) return std::unexpected(broken(file, "PE 头截断"));
  if (*export_rva == 0) return names;

  // The section table starts where the optional header ends by its declared size, not by a fixed
  // one.
  const std::uint64_t table = opt + *opt_size;
  // File offset of a relative virtual address, through the section table.
  auto at = [&](std::uint32_t rva) -> std::optional<std::uint64_t> {
    for (std::uint32_t i = 0; i < *sections; ++i) {
      std::uint64_t s = table + std::uint64_t{i} * 40;
      auto vsize = b.get<std::uint32_t>(s + 8), vaddr = b.get<std::uint32_t>(s + 12),
           raw_size = b.get<std::uint32_t>(s + 16), raw = b.get<std::uint32_t>(s + 20);
      if (!vsize || !vaddr || !raw_size || !raw) return std::nullopt;
      std::uint32_t span = std::max(*vsize, *raw_size);
      // Comparing with `vaddr` first keeps the subtraction from wrapping. For a section at address
      // 0x2000 with raw data at 0x600, address 0x2010 becomes file offset 0x610.
      if (rva >= *vaddr && rva - *vaddr < span) return std::uint64_t{*raw} + (rva - *vaddr);
    }
    return std::nullopt;
  };
  auto dir = at(*export_rva);
  if (!dir) return std::unexpected(broken(file, "导出表不在任何节内"));
  auto count = b.get<std::uint32_t>(*dir + 24);
  auto names_rva = b.get<std::uint32_t>(*dir + 32);
  if (!count || !names_rva) return std::unexpected(broken(file, "导出表截断"));
  if (*count == 0) return names;
  auto list = at(*names_rva);
  if (!list) return std::unexpected(broken(file, "导出名表不在任何节内"));
  for (std::uint32_t i = 0; i < *count; ++i) {
    // The count comes from the file and may be huge; the first entry past the end of the data ends
    // the loop with an error.
    auto rva = b.get<std::uint32_t>(*list + std::uint64_t{i} * 4);
    if (!rva) return std::unexpected(broken(file, "导出名表截断"));
    auto off = at(*rva);
    // Export names carry no length or table end, so the end of the file is the only limit.
    auto text = off ? b.cstr(*off, b.size()) : std::nullopt;
    if (!text) return std::unexpected(broken(file, "导出名越界"));
    names.emplace_back(*text);
  }
  return names;
}

}  // namespace

PackageResult<LibraryExports> read_library_exports(const fs::path& file) {
  auto data = internal::read_file(file);
  if (!data) return std::unexpected(PackageError::io(internal::io_detail(file, data.error())));
  // `b` only views `data`, which must outlive the parsing; the names are copied into strings.
  Bytes b(*data);
  LibraryExports out;
  // The minimum size covers the parsers' unchecked reads. The literal is split because E is a hex
  // digit and would be taken into the `\x7f` escape.
  if (data->size() >= 0x40 && std::memcmp(data->data(),
                                          "\x7f"
                                          "ELF",
                                          4) == 0) {
    out.format = LibraryFormat::kElf;
    ASSIGN_OR_RETURN(out.names, elf_exports(b, file, out.debug_bytes));
  } else if (data->size() >= 0x40 && data->starts_with("MZ")) {
    out.format = LibraryFormat::kPe;
    ASSIGN_OR_RETURN(out.names, pe_exports(b, file));
  } else {
    return std::unexpected(
        PackageError::format(fmt::format("不是可识别的动态库（ELF/PE）: {}", file.string())));
  }
  // `unique` drops only neighbouring duplicates, so the sort has to come first: b, a, b becomes a,
  // b.
  std::ranges::sort(out.names);
  out.names.erase(std::unique(out.names.begin(), out.names.end()), out.names.end());
  return out;
}

}  // namespace talvik::tvk
