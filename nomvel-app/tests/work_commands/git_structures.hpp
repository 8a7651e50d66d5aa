#pragma once
// The Git structures the tests and benchmarks write by hand to reach cases Git never writes: index files, loose
// objects and version-2 packs with their indexes. A patched structure is resealed (its trailing SHA-1 recomputed)
// where the case is about something else.

#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_files/git_metadata.hpp"

namespace nomvel::app::work_files::testing {

inline GitObjectId sha1_of(std::string_view bytes) {
  GitObjectId id{};
  ::SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), id.data());
  return id;
}

// The trailing 20 bytes replaced by the SHA-1 of everything before them.
inline void reseal(std::string& bytes) {
  const GitObjectId digest = sha1_of(std::string_view(bytes).substr(0, bytes.size() - 20));
  bytes.replace(bytes.size() - 20, 20, reinterpret_cast<const char*>(digest.data()), 20);
}

inline std::string deflated(std::string_view raw) {
  uLongf size = ::compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  ::compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), 1);
  out.resize(size);
  return out;
}

inline void put_be32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}
inline void set_be32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
  }
}
inline std::string id_bytes(const GitObjectId& id) { return std::string(reinterpret_cast<const char*>(id.data()), 20); }

// One entry of a hand-written index.
struct IndexEntrySpec {
  std::string name{};
  std::uint32_t mode = 0100644;
  unsigned stage = 0;
  GitObjectId id{};
  std::optional<std::uint16_t> extended{};  // the second flags word
  char padding = '\0';
};

// A version 2 or 3 index of the entries as given (no sorting), the extensions appended, sealed.
inline std::string build_index(std::uint32_t version, const std::vector<IndexEntrySpec>& entries,
                               std::string_view extensions = {}) {
  std::string out = "DIRC";
  put_be32(out, version);
  put_be32(out, static_cast<std::uint32_t>(entries.size()));
  for (const IndexEntrySpec& entry : entries) {
    const std::size_t start = out.size();
    out.append(24, '\0');  // times, device, inode
    put_be32(out, entry.mode);
    out.append(12, '\0');  // uid, gid, size
    out += id_bytes(entry.id);
    const std::uint16_t flags = static_cast<std::uint16_t>((entry.extended ? 0x4000 : 0) | ((entry.stage & 3) << 12) |
                                                           std::min<std::size_t>(entry.name.size(), 0xfff));
    out += static_cast<char>(flags >> 8);
    out += static_cast<char>(flags & 0xff);
    if (entry.extended) {
      out += static_cast<char>(*entry.extended >> 8);
      out += static_cast<char>(*entry.extended & 0xff);
    }
    out += entry.name;
    out += '\0';
    while ((out.size() - start) % 8 != 0) out += entry.padding;
  }
  out += extensions;
  out.append(20, '\0');
  reseal(out);
  return out;
}

// An index extension: signature, big-endian size, payload.
inline std::string index_extension(std::string_view signature, std::string_view payload) {
  std::string out(signature);
  put_be32(out, static_cast<std::uint32_t>(payload.size()));
  out += payload;
  return out;
}

// One object of a hand-written pack: a blob, or a delta on an earlier object (by its place) or on an id.
struct PackObjectSpec {
  GitObjectId id{};
  unsigned type = 3;  // 3 blob, 6 offset delta, 7 reference delta, or any other to test refusals
  std::string payload{};  // the blob's content or the delta, deflated into the pack
  std::size_t base_place = 0;  // for an offset delta
  GitObjectId base_id{};       // for a reference delta
};

struct BuiltPack {
  GitObjectId id{};
  std::string pack;
  std::string index;
  std::vector<std::uint64_t> offsets;  // in the order of the specs
};

inline BuiltPack build_pack(const std::vector<PackObjectSpec>& objects) {
  BuiltPack built;
  built.pack = "PACK";
  put_be32(built.pack, 2);
  put_be32(built.pack, static_cast<std::uint32_t>(objects.size()));
  std::vector<std::uint32_t> crcs;
  for (const PackObjectSpec& object : objects) {
    const std::size_t start = built.pack.size();
    built.offsets.push_back(start);
    std::uint64_t size = object.payload.size();
    unsigned char byte = static_cast<unsigned char>((object.type << 4) | (size & 0x0f));
    size >>= 4;
    while (size != 0) {
      built.pack += static_cast<char>(byte | 0x80);
      byte = static_cast<unsigned char>(size & 0x7f);
      size >>= 7;
    }
    built.pack += static_cast<char>(byte);
    if (object.type == 6) {
      std::uint64_t distance = start - built.offsets.at(object.base_place);
      std::string encoded(1, static_cast<char>(distance & 0x7f));
      while ((distance >>= 7) != 0) encoded.insert(encoded.begin(), static_cast<char>(0x80 | (--distance & 0x7f)));
      built.pack += encoded;
    } else if (object.type == 7) {
      built.pack += id_bytes(object.base_id);
    }
    built.pack += deflated(object.payload);
    const std::string_view entry = std::string_view(built.pack).substr(start);
    crcs.push_back(static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(entry.data()), static_cast<uInt>(entry.size()))));
  }
  built.pack.append(20, '\0');
  reseal(built.pack);
  std::copy_n(built.pack.end() - 20, 20, built.id.begin());

  std::vector<std::size_t> order(objects.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return objects[a].id < objects[b].id; });
  built.index = std::string("\xff\x74\x4f\x63", 4);
  put_be32(built.index, 2);
  for (unsigned b = 0; b < 256; ++b) {
    put_be32(built.index, static_cast<std::uint32_t>(std::count_if(
                              objects.begin(), objects.end(), [&](const PackObjectSpec& o) { return o.id[0] <= b; })));
  }
  for (std::size_t i : order) built.index += id_bytes(objects[i].id);
  for (std::size_t i : order) put_be32(built.index, crcs[i]);
  for (std::size_t i : order) put_be32(built.index, static_cast<std::uint32_t>(built.offsets[i]));
  built.index += id_bytes(built.id);
  built.index.append(20, '\0');
  reseal(built.index);
  return built;
}

inline std::string delta_size(std::uint64_t value) {
  std::string out;
  do {
    unsigned char byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out += static_cast<char>(byte);
  } while (value != 0);
  return out;
}

// A delta on a base of `base_size` bytes that copies `length` bytes from `offset`, then inserts `added` (at most
// 127 bytes).
inline std::string copy_insert_delta(std::uint64_t base_size, std::uint32_t offset, std::uint32_t length,
                                     std::string_view added) {
  std::string out = delta_size(base_size) + delta_size(length + added.size());
  unsigned char op = 0x80;
  std::string arguments;
  for (unsigned i = 0; i < 4; ++i) {
    if (((offset >> (8 * i)) & 0xff) != 0) {
      op |= static_cast<unsigned char>(1U << i);
      arguments += static_cast<char>((offset >> (8 * i)) & 0xff);
    }
  }
  for (unsigned i = 0; i < 3; ++i) {
    if (((length >> (8 * i)) & 0xff) != 0) {
      op |= static_cast<unsigned char>(0x10U << i);
      arguments += static_cast<char>((length >> (8 * i)) & 0xff);
    }
  }
  out += static_cast<char>(op);
  out += arguments;
  if (!added.empty()) {
    out += static_cast<char>(added.size());
    out += added;
  }
  return out;
}

}  // namespace nomvel::app::work_files::testing
