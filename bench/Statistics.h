#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace QKL::Bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// The sample that this share of all samples lies below.
inline double quantile(std::vector<double> samples, double share)
{
    const auto found = samples.begin() + static_cast<std::ptrdiff_t>(share * static_cast<double>(samples.size()));
    std::nth_element(samples.begin(), found, samples.end());
    return *found;
}

inline double median(std::vector<double> samples)
{
    return quantile(std::move(samples), 0.5);
}

}  // namespace QKL::Bench
