// The instruction sets the spline's hot loops come in, chosen at run time: the build
// targets plain x86-64, and every path gives the same bits (no fused multiply-adds,
// every sum in the same order).
#pragma once

namespace brindle {

enum class SimdPath { Scalar, Avx2, Avx512 };

inline bool simdPathSupported(SimdPath path)
{
    switch (path) {
    case SimdPath::Avx512: return __builtin_cpu_supports("avx512f");
    case SimdPath::Avx2: return __builtin_cpu_supports("avx2");
    default: return true;
    }
}

// The widest path this CPU supports.
inline SimdPath fastestSimdPath()
{
    for (SimdPath path : {SimdPath::Avx512, SimdPath::Avx2}) {
        if (simdPathSupported(path)) {
            return path;
        }
    }
    return SimdPath::Scalar;
}

}  // namespace brindle
