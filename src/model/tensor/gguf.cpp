/*
 * Parses a GGUF directory out of a ByteSource and afterwards fetches single tensors from the same
 * source. read_gguf moves one Cursor strictly forward through header, metadata and tensor entries,
 * and the place where it stops decides where the data section begins. The order matters: the
 * alignment must be taken from the metadata before tensor offsets are checked against it, and the
 * tensors' extents can be checked only once the data section's start is known. Both name indexes
 * hold positions in the directory's vectors, which the lookups turn into pointers. read_tensor
 * skips the cursor and relies on the extents checked earlier.
 */
#include "src/model/tensor/gguf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include "src/model/tensor/text.hpp"

namespace qv::tensor {

namespace {

constexpr std::uint32_t kMaxDims = 4;
// read_value calls itself once per nesting level, so this bounds the stack a file can make it use.
// The outermost array has depth 0: 64 nested arrays pass and a 65th fails.
constexpr int kMaxArrayDepth = 64;

std::string errno_text(int e) { return std::strerror(e); }

// Bytes a value of `type` takes at the least in the file; arrays and strings at least their
// length fields.
std::uint64_t min_value_bytes(GgufType type) {
  switch (type) {
    case GgufType::U8: case GgufType::I8: case GgufType::Bool: return 1;
    case GgufType::U16: case GgufType::I16: return 2;
    case GgufType::U32: case GgufType::I32: case GgufType::F32: return 4;
    case GgufType::U64: case GgufType::I64: case GgufType::F64: return 8;
    case GgufType::String: return 8;
    // Four bytes of element type and eight of element count, which is all an empty array stores.
    case GgufType::Array: return 12;
  }
  // Callers divide by this result, so it must not be zero.
  return 1;
}

// Reads forward through the source, in buffered chunks, never past its end.
class Cursor {
 public:
  explicit Cursor(const ByteSource& source) : source_(source), size_(source.size()) {}

  // Counts the bytes handed out, not those fetched: the source may already have been read up to a
  // chunk further.
  [[nodiscard]] std::uint64_t pos() const { return pos_; }
  [[nodiscard]] std::uint64_t remaining() const { return size_ - pos_; }

  Result<void> read(void* out, std::uint64_t n, std::string_view what) {
    // Checked before anything is copied, so a request that is too long leaves the cursor where it
    // was.
    if (n > remaining()) return fail(fmt("the file ends inside {}", what));
    auto* dst = static_cast<std::byte*>(out);
    while (n > 0) {
      if (buf_pos_ == buf_.size()) {
        // When the buffer is used up, file_pos_ equals pos_, and the check above guarantees that
        // bytes remain, so the chunk is never empty and the loop advances. Reading 100000 bytes
        // from the start of a file of that size takes a chunk of 65536 and then one of 34464.
        const std::uint64_t chunk = std::min<std::uint64_t>(kChunk, size_ - file_pos_);
        buf_.resize(chunk);
        if (auto r = source_.read_at(file_pos_, buf_); !r) return r;
        file_pos_ += chunk;
        buf_pos_ = 0;
      }
      const std::uint64_t take = std::min<std::uint64_t>(n, buf_.size() - buf_pos_);
      std::memcpy(dst, buf_.data() + buf_pos_, take);
      dst += take;
      buf_pos_ += take;
      pos_ += take;
      n -= take;
    }
    return {};
  }

  // Copies the stored bytes straight into the value, so T must be trivially copyable and the host
  // must share the file's byte order.
  template <class T>
  Result<T> scalar(std::string_view what) {
    T v;
    if (auto r = read(&v, sizeof v, what); !r) return std::unexpected(r.error());
    return v;
  }

  Result<std::string> string(std::string_view what) {
    auto len = scalar<std::uint64_t>(what);
    if (!len) return std::unexpected(len.error());
    // read would refuse such a length too, but only after a string of that size had been
    // allocated.
    if (*len > remaining()) {
      return fail(fmt("{} has length {}, past the end of the file", what, *len));
    }
    std::string s(static_cast<std::size_t>(*len), '\0');
    if (auto r = read(s.data(), *len, what); !r) return std::unexpected(r.error());
    return s;
  }

 private:
  static constexpr std::uint64_t kChunk = 1 << 16;
  // Held by reference: the source must outlive the cursor.
  const ByteSource& source_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  // Where the next chunk starts in the source. It is ahead of pos_ by exactly the unread part of
  // the buffer.
  std::uint64_t file_pos_ = 0;
  std::vector<std::byte> buf_;
  std::size_t buf_pos_ = 0;
};

Result<GgufType> value_type(Cursor& in, std::string_view what) {
  auto t = in.scalar<std::uint32_t>(what);
  if (!t) return std::unexpected(t.error());
  // The type numbers run from 0 to 12 without a gap, so one upper bound is enough to make the cast
  // yield a named type.
  if (*t > static_cast<std::uint32_t>(GgufType::F64)) return fail(fmt("{} has unknown value type {}", what, *t));
  return static_cast<GgufType>(*t);
}

// `what` names the entry in errors ("the value of <key>"); an array's elements share their
// array's, so that a vocabulary of many thousand strings is read without a text for each.
Result<GgufValue> read_value(Cursor& in, GgufType type, const std::string& what, int depth) {
  // Names the variant's alternative by the type that was read instead of letting a conversion pick
  // one. GgufValue::type() derives the type from the alternative's index, so the two must match.
  auto wrap = [](auto r) -> Result<GgufValue> {
    if (!r) return std::unexpected(r.error());
    return GgufValue{GgufValue::Variant(std::in_place_type<typename decltype(r)::value_type>, std::move(*r))};
  };
  switch (type) {
    case GgufType::U8: return wrap(in.scalar<std::uint8_t>(what));
    case GgufType::I8: return wrap(in.scalar<std::int8_t>(what));
    case GgufType::U16: return wrap(in.scalar<std::uint16_t>(what));
    case GgufType::I16: return wrap(in.scalar<std::int16_t>(what));
    case GgufType::U32: return wrap(in.scalar<std::uint32_t>(what));
    case GgufType::I32: return wrap(in.scalar<std::int32_t>(what));
    case GgufType::F32: return wrap(in.scalar<float>(what));
    case GgufType::U64: return wrap(in.scalar<std::uint64_t>(what));
    case GgufType::I64: return wrap(in.scalar<std::int64_t>(what));
    case GgufType::F64: return wrap(in.scalar<double>(what));
    case GgufType::Bool: {
      auto b = in.scalar<std::uint8_t>(what);
      if (!b) return std::unexpected(b.error());
      // Read as a byte first because a C++ bool may hold only 0 or 1; any other stored byte
      // becomes an error.
      if (*b > 1) return fail(fmt("{} is not a boolean ({})", what, *b));
      return GgufValue{GgufValue::Variant(std::in_place_type<bool>, *b == 1)};
    }
    case GgufType::String: return wrap(in.string(what));
    case GgufType::Array: {
      if (depth >= kMaxArrayDepth) return fail(fmt("{} nests arrays too deeply", what));
      auto elem = value_type(in, what);
      if (!elem) return std::unexpected(elem.error());
      auto count = in.scalar<std::uint64_t>(what);
      if (!count) return std::unexpected(count.error());
      // Every element takes at least its smallest encoding: a count the rest of the file can't
      // hold is refused before anything is reserved.
      if (*count > in.remaining() / min_value_bytes(*elem)) {
        return fail(fmt("{} counts {} elements, more than the file holds", what, *count));
      }
      GgufArray arr;
      arr.element = *elem;
      // The check above bounds this count: with 100 bytes left, a u32 array can have at most 25
      // elements and an array of arrays at most 8.
      arr.items.reserve(static_cast<std::size_t>(*count));
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto v = read_value(in, *elem, what, depth + 1);
        if (!v) return v;
        arr.items.push_back(std::move(*v));
      }
      return GgufValue{GgufValue::Variant(std::in_place_type<GgufArray>, std::move(arr))};
    }
  }
  return fail(fmt("{} has unknown value type", what));
}

// T and `want` must name the same alternative, since std::get throws on any other. A missing key
// is a success holding an empty optional, which callers can tell apart from a wrong type.
template <class T>
Result<std::optional<T>> typed(const GgufDirectory& dir, std::string_view key, GgufType want) {
  const GgufValue* v = dir.find(key);
  if (!v) return std::optional<T>();
  if (v->type() != want) {
    return fail(fmt("gguf metadata {} has type {}, expected {}", key, gguf_type_name(v->type()),
                            gguf_type_name(want)));
  }
  return std::optional<T>(std::get<T>(v->value));
}

}  // namespace

Result<GgufFile> GgufFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  // Takes ownership of the descriptor before the checks below, so that each failing return closes
  // it through the destructor.
  GgufFile file(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_text(errno));
  // The bounds checks depend on st_size, which gives the length of the contents for a regular file
  // but not for a pipe or a device.
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // The size is taken once, at opening. If the file shrinks later, read_at reports that it ended
  // early.
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  return file;
}

GgufFile& GgufFile::operator=(GgufFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before it is replaced; without the self-assignment
    // test, this would close the very file being kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

GgufFile::~GgufFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> GgufFile::read_at(std::uint64_t offset, std::span<std::byte> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    // pread may deliver fewer bytes than asked, so each round continues after those already
    // received. It takes an explicit offset and leaves the descriptor's file position alone.
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal arrived before any data was read; the same range is simply asked for again.
      if (errno == EINTR) continue;
      return fail(fmt("reading the file: {}", errno_text(errno)));
    }
    if (n == 0) return fail("reading the file: it ended early");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> MemorySource::read_at(std::uint64_t offset, std::span<std::byte> out) const {
  // Compares with the space left after `offset` instead of adding, since offset + size could wrap
  // around. With 100 bytes held, 20 bytes at offset 90 fail because 20 > 10.
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return fail("reading past the end");
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (out.empty()) return {};
  std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return {};
}

std::string_view gguf_type_name(GgufType type) {
  switch (type) {
    case GgufType::U8: return "u8";
    case GgufType::I8: return "i8";
    case GgufType::U16: return "u16";
    case GgufType::I16: return "i16";
    case GgufType::U32: return "u32";
    case GgufType::I32: return "i32";
    case GgufType::F32: return "f32";
    case GgufType::Bool: return "bool";
    case GgufType::String: return "string";
    case GgufType::Array: return "array";
    case GgufType::U64: return "u64";
    case GgufType::I64: return "i64";
    case GgufType::F64: return "f64";
  }
  return "?";
}

// Defined out of line because GgufValue is still incomplete where the header declares GgufArray,
// and comparing the items needs the full type.
bool GgufArray::operator==(const GgufArray& other) const {
  return element == other.element && items == other.items;
}

const GgufValue* GgufDirectory::find(std::string_view key) const {
  auto it = key_index_.find(key);
  // The pointer leads into the metadata vector and is valid only as long as that vector is neither
  // changed nor destroyed.
  return it == key_index_.end() ? nullptr : &metadata[it->second].second;
}

const GgufTensorInfo* GgufDirectory::find_tensor(std::string_view name) const {
  auto it = tensor_index_.find(name);
  return it == tensor_index_.end() ? nullptr : &tensors[it->second];
}

Result<std::optional<std::uint32_t>> GgufDirectory::get_u32(std::string_view key) const {
  return typed<std::uint32_t>(*this, key, GgufType::U32);
}

Result<std::optional<float>> GgufDirectory::get_f32(std::string_view key) const {
  return typed<float>(*this, key, GgufType::F32);
}

Result<GgufDirectory> read_gguf(const ByteSource& source) {
  Cursor in(source);
  GgufDirectory dir;
  char magic[4];
  // A file shorter than four bytes gets the same error as one with the wrong magic.
  if (auto r = in.read(magic, 4, "the magic"); !r || std::memcmp(magic, "GGUF", 4) != 0) {
    return fail("not a gguf file");
  }
  auto version = in.scalar<std::uint32_t>("the version");
  if (!version) return std::unexpected(version.error());
  if (*version != 2 && *version != 3) return fail(fmt("unsupported gguf version {}", *version));
  dir.version = *version;
  auto tensor_count = in.scalar<std::uint64_t>("the tensor count");
  if (!tensor_count) return std::unexpected(tensor_count.error());
  auto kv_count = in.scalar<std::uint64_t>("the metadata count");
  if (!kv_count) return std::unexpected(kv_count.error());
  // A key and its type take at least 12 bytes, a tensor entry at least 24.
  if (*kv_count > in.remaining() / 12) {
    return fail(fmt("the metadata counts {} entries, more than the file holds", *kv_count));
  }
  dir.metadata.reserve(static_cast<std::size_t>(*kv_count));
  for (std::uint64_t i = 0; i < *kv_count; ++i) {
    auto key = in.string("a metadata key");
    if (!key) return std::unexpected(key.error());
    auto type = value_type(in, *key);
    if (!type) return std::unexpected(type.error());
    auto value = read_value(in, *type, fmt("the value of {}", *key), 0);
    if (!value) return std::unexpected(value.error());
    // The entry is appended just below, so the present size is its future position. The key is
    // copied here because the append moves it away.
    if (!dir.key_index_.emplace(*key, dir.metadata.size()).second) {
      return fail(fmt("metadata key {} appears twice", *key));
    }
    dir.metadata.emplace_back(std::move(*key), std::move(*value));
  }
  // Without this key the default of 32 stays in force.
  if (const GgufValue* a = dir.find("general.alignment")) {
    const auto* align = std::get_if<std::uint32_t>(&a->value);
    if (!align) {
      return fail(fmt("gguf metadata general.alignment has type {}, expected u32", gguf_type_name(a->type())));
    }
    // A power of two shares no bit with its predecessor: 32 & 31 is 0, while 48 & 47 is 32 and is
    // refused. Zero would pass that test, yet it is a divisor further down, so it is excluded
    // separately.
    if (*align == 0 || (*align & (*align - 1)) != 0) {
      return fail(fmt("general.alignment {} is not a power of two", *align));
    }
    dir.alignment = *align;
  }

  // The 24 bytes are the name's length (8), the dimension count (4), the type (4) and the offset
  // (8), as for an empty name without dimensions. The test stands after the metadata so that only
  // the bytes really left are counted.
  if (*tensor_count > in.remaining() / 24) {
    return fail(fmt("the directory counts {} tensors, more than the file holds", *tensor_count));
  }
  dir.tensors.reserve(static_cast<std::size_t>(*tensor_count));
  for (std::uint64_t i = 0; i < *tensor_count; ++i) {
    GgufTensorInfo t;
    auto name = in.string("a tensor name");
    if (!name) return std::unexpected(name.error());
    t.name = std::move(*name);
    auto n_dims = in.scalar<std::uint32_t>(t.name);
    if (!n_dims) return std::unexpected(n_dims.error());
    // Must precede the resize, which would otherwise take its size straight from the file.
    if (*n_dims > kMaxDims) return fail(fmt("tensor {} has {} dimensions, at most {} are allowed", t.name, *n_dims, kMaxDims));
    t.shape.resize(*n_dims);
    for (std::uint32_t d = 0; d < *n_dims; ++d) {
      auto dim = in.scalar<std::uint64_t>(t.name);
      if (!dim) return std::unexpected(dim.error());
      // The file lists the row length first and the shape holds it last: stored dimensions 4096,
      // 32 become {32, 4096}.
      t.shape[*n_dims - 1 - d] = static_cast<std::size_t>(*dim);
    }
    auto type_number = in.scalar<std::uint32_t>(t.name);
    if (!type_number) return std::unexpected(type_number.error());
    auto type = dtype_from_number(*type_number);
    if (!type) return fail(fmt("tensor {} has unknown type number {}", t.name, *type_number));
    t.type = *type;
    auto offset = in.scalar<std::uint64_t>(t.name);
    if (!offset) return std::unexpected(offset.error());
    t.offset = *offset;
    if (t.offset % dir.alignment != 0) {
      return fail(fmt("tensor {} starts at offset {}, not a multiple of the alignment {}", t.name, t.offset, dir.alignment));
    }
    auto count = element_count(t.shape);
    if (!count) return fail(fmt("tensor {} has more values than can be counted", t.name));
    // A tensor without dimensions holds a single value, so its row is 1.
    const std::size_t row = t.shape.empty() ? 1 : t.shape.back();
    if (row % block_values(t.type) != 0) {
      return fail(fmt("tensor {}: a row of {} values is not a whole number of {} blocks of {}", t.name,
                              row, dtype_name(t.type), block_values(t.type)));
    }
    std::uint64_t bytes = 0;
    // Rows are whole blocks, so the division is exact. A Q4_0 tensor of shape {32, 4096} has
    // 131072 values, hence 4096 blocks of 18 bytes, 73728 bytes in all.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(*count / block_values(t.type)),
                               static_cast<std::uint64_t>(block_bytes(t.type)), &bytes)) {
      return fail(fmt("tensor {} is larger than can be counted", t.name));
    }
    t.bytes = bytes;
    // As with the metadata, the index entry is made first, while t.name is still intact and the
    // vector's size is the new position.
    if (!dir.tensor_index_.emplace(t.name, dir.tensors.size()).second) {
      return fail(fmt("tensor {} appears twice in the directory", t.name));
    }
    dir.tensors.push_back(std::move(t));
  }

  // The data section starts at the next multiple of the alignment.
  const std::uint64_t end = in.pos();
  // With an alignment of 32, a directory ending at 1000 leaves a remainder of 8, so the data
  // starts at 1000 + 24 = 1024.
  const std::uint64_t rem = end % dir.alignment;
  dir.data_offset = end + (rem == 0 ? 0 : dir.alignment - rem);
  for (const GgufTensorInfo& t : dir.tensors) {
    std::uint64_t start = 0;
    std::uint64_t stop = 0;
    // Both sums are checked for overflow, since a wrapped `stop` could look as if it lay inside
    // the file. The `||` order ensures `start` is valid before it is used.
    if (__builtin_add_overflow(dir.data_offset, t.offset, &start) || __builtin_add_overflow(start, t.bytes, &stop) ||
        stop > source.size()) {
      return fail(fmt("tensor {} ({} bytes at offset {}) lies past the end of the file", t.name, t.bytes, t.offset));
    }
  }
  return dir;
}

// `source` must be the one the directory was read from: the extents were checked against that
// source's size alone, and they bound both the allocation and the offset sum here.
Result<StoredTensor> read_tensor(const GgufDirectory& directory, const ByteSource& source, std::string_view name) {
  const GgufTensorInfo* t = directory.find_tensor(name);
  if (!t) return fail(fmt("cannot find tensor info for {}", name));
  Buffer<std::byte> bytes(static_cast<std::size_t>(t->bytes));
  if (auto r = source.read_at(directory.data_offset + t->offset, std::span(bytes.data(), bytes.size())); !r) {
    return fail(r.error().wrap(fmt("reading tensor {}", name)));
  }
  return StoredTensor(t->type, t->shape, std::move(bytes));
}

}  // namespace qv::tensor
