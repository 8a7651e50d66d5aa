#pragma once
// Scaling RGBA pictures with a separable filter: one pass across each row, one down each column, over premultiplied
// colour so that transparent pixels lend no colour to their neighbours. The source is read a row at a time through a
// callback, so a caller that views its picture turned or cropped never makes an upright copy of it.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace nomvel::image {

// Triangle is the plain linear filter: each output pixel blends only its nearest source pixels (wider when shrinking).
enum class ResampleFilter : std::uint8_t { Lanczos3, CatmullRom, Triangle };

// Fills `row` (the source's width × 4 bytes, RGBA) with the source's row `y`.
using RgbaRowSource = std::function<void(std::uint32_t y, std::span<std::uint8_t> row)>;

// The `in_width` × `in_height` source as `out_width` × `out_height` RGBA, rows top to bottom; an unchanged size is a
// plain copy of the rows. Every side must be at least 1.
std::vector<std::uint8_t> resample_rgba(const RgbaRowSource& source, std::uint32_t in_width, std::uint32_t in_height,
                                        std::uint32_t out_width, std::uint32_t out_height, ResampleFilter filter);

}  // namespace nomvel::image
