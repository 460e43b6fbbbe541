// The fixed parameters of every run.
#pragma once

namespace brindle {

constexpr int kScales = 100;              // scale indices
constexpr int kAngles = 360;              // angle indices: one degree each
constexpr double kMinAngle = 0.0;         // degrees
constexpr double kMaxAngle = 360.0;       // not itself an angle of the table
constexpr double kMinScale = 0.33;        // scale factor of index 0
constexpr double kMaxScale = 3.0;         // not itself a factor of the table
constexpr int kPatchSize = 7;             // patch side in pixels
constexpr int kMinRadius = 1;             // the random search runs while its radius exceeds this
constexpr int kMaxRadius = 5000;          // first radius of the coarsest search (clamped to the target)
constexpr double kRadiusRatio = 0.5;      // each radius of the random search halves
constexpr int kSamplesPerRadius = 1;      // random candidates per radius

}  // namespace brindle
