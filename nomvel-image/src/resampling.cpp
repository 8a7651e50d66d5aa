/*
 * Resizes RGBA pictures in two passes, first across each source row and then down the columns,
 * with a filter the caller chooses. Weights are worked out once per axis by taps_of and shared by
 * every row or column. Rows are pulled from the source one at a time, top to bottom, so only the
 * narrowed float rows are held in full. Colours are multiplied by alpha on the way in and divided
 * by it on the way out.
 */
#include "nomvel/image/resampling.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace nomvel::image {

namespace resampling {

double lanczos3(double x) {
  x = std::fabs(x);
  // The formula below would be 0/0 at zero, where its limit is 1.
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// The cubic with B = 0 and C = 1/2.
double catmull_rom(double x) {
  x = std::fabs(x);
  if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
  // Dips below zero here, for instance -0.0625 at x = 1.5, so sums can leave 0 to 255.
  if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
  return 0.0;
}

double triangle(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

// Must match where the weight function reaches zero, since taps_of sizes its window by it.
double radius_of(ResampleFilter filter) {
  switch (filter) {
    case ResampleFilter::Lanczos3: return 3.0;
    case ResampleFilter::CatmullRom: return 2.0;
    case ResampleFilter::Triangle: return 1.0;
  }
  return 1.0;
}
double weight_of(ResampleFilter filter, double x) {
  switch (filter) {
    case ResampleFilter::Lanczos3: return lanczos3(x);
    case ResampleFilter::CatmullRom: return catmull_rom(x);
    case ResampleFilter::Triangle: return triangle(x);
  }
  return 0.0;
}

// The source pixels and normalised weights of each output pixel when `in` pixels become `out`.
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// Shrinking 4 to 2 with Triangle gives scale 2 and support 2. Output 0 is centred at 1.0, takes
// pixels 0 to 2 with raw weights 0.75, 0.75 and 0.25, and stores 3/7, 3/7 and 1/7.
std::vector<Taps> taps_of(std::uint32_t in, std::uint32_t out, ResampleFilter filter) {
  const double scale = static_cast<double>(in) / out;
  // Shrinking widens the filter to cover every source pixel; enlarging keeps its own width.
  const double stretch = std::max(scale, 1.0);
  const double support = radius_of(filter) * stretch;
  std::vector<Taps> taps(out);
  std::vector<double> raw;
  for (std::uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    const auto lo = static_cast<std::uint32_t>(std::max(0.0, std::floor(center - support)));
    const auto hi = static_cast<std::uint32_t>(std::min<double>(in, std::ceil(center + support)));
    double sum = 0;
    raw.clear();
    for (std::uint32_t j = lo; j < hi; ++j) {
      raw.push_back(weight_of(filter, (j + 0.5 - center) / stretch));
      sum += raw.back();
    }
    taps[i].first = lo;
    // Dividing by the sum keeps flat areas at their value, even at the borders where the window is
    // cut off.
    for (double w : raw) taps[i].weights.push_back(static_cast<float>(sum == 0 ? 0 : w / sum));
  }
  return taps;
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace resampling

std::vector<std::uint8_t> resample_rgba(const RgbaRowSource& source, std::uint32_t in_width, std::uint32_t in_height,
                                        std::uint32_t out_width, std::uint32_t out_height, ResampleFilter filter) {
  using resampling::to_byte;
  std::vector<std::uint8_t> out(std::size_t{out_width} * out_height * 4);
  // Must precede taps_of, which divides by the output side.
  if (in_width == 0 || in_height == 0 || out_width == 0 || out_height == 0) return {};
  std::vector<std::uint8_t> bytes(std::size_t{in_width} * 4);
  // Equal sides skip the filter and the alpha round trip, so the bytes arrive exactly as the
  // source wrote them.
  if (in_width == out_width && in_height == out_height) {
    for (std::uint32_t y = 0; y < in_height; ++y) {
      source(y, std::span(out).subspan(std::size_t{y} * in_width * 4, std::size_t{in_width} * 4));
    }
    return out;
  }
  const auto across_taps = resampling::taps_of(in_width, out_width, filter);
  const auto down_taps = resampling::taps_of(in_height, out_height, filter);
  // Every source row shrunk across, premultiplied.
  std::vector<float> across(std::size_t{in_height} * out_width * 4);
  std::vector<float> row(std::size_t{in_width} * 4);
  for (std::uint32_t y = 0; y < in_height; ++y) {
    source(y, bytes);
    for (std::uint32_t x = 0; x < in_width; ++x) {
      const std::uint8_t* p = &bytes[std::size_t{x} * 4];
      // Keeps hidden colour out of the blend: opaque red and transparent green in equal parts give
      // red 127.5 and alpha 127.5, which divides back to pure red at alpha 128.
      const float a = p[3] / 255.0f;
      row[x * 4 + 0] = p[0] * a;
      row[x * 4 + 1] = p[1] * a;
      row[x * 4 + 2] = p[2] * a;
      row[x * 4 + 3] = p[3];
    }
    float* dst = &across[std::size_t{y} * out_width * 4];
    for (std::uint32_t i = 0; i < out_width; ++i) {
      float acc[4] = {0, 0, 0, 0};
      const float* src = &row[std::size_t{across_taps[i].first} * 4];
      for (std::size_t k = 0; k < across_taps[i].weights.size(); ++k)
        for (int c = 0; c < 4; ++c) acc[c] += src[k * 4 + c] * across_taps[i].weights[k];
      std::copy_n(acc, 4, dst + std::size_t{i} * 4);
    }
  }
  for (std::uint32_t j = 0; j < out_height; ++j) {
    for (std::uint32_t i = 0; i < out_width; ++i) {
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < down_taps[j].weights.size(); ++k) {
        // Each step of k moves down one whole row of `across`, staying in column i.
        const float* src = &across[((down_taps[j].first + k) * out_width + i) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += src[c] * down_taps[j].weights[k];
      }
      std::uint8_t* dst = &out[(std::size_t{j} * out_width + i) * 4];
      const float alpha = std::clamp(acc[3], 0.0f, 255.0f);
      dst[3] = to_byte(alpha);
      // Testing the rounded alpha also avoids dividing by zero.
      for (int c = 0; c < 3; ++c) dst[c] = dst[3] == 0 ? 0 : to_byte(acc[c] * 255.0f / alpha);
    }
  }
  return out;
}

}  // namespace nomvel::image
