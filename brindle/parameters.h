// The fixed parameters of every run, each with the reason for its value. Quantities
// that follow from them (the border band, the degrees per angle index) are derived
// here too, never written as numbers of their own.
#pragma once

namespace brindle {

// --- The match tables ------------------------------------------------------------
constexpr int kScales = 100;         // scale indices: steps of 2.2 %, finer than a patch can tell apart
constexpr int kAngles = 360;         // angle indices: one degree each
constexpr double kMinAngle = 0.0;    // degrees: the table covers the whole turn
constexpr double kMaxAngle = 360.0;  // not itself an angle of the table
constexpr double kMinScale = 0.33;   // scale factor of index 0: a target shrunk to a third
constexpr double kMaxScale = 3.0;    // not itself a factor of the table

// --- Patches and the search --------------------------------------------------------
constexpr int kPatchSize = 7;           // patch side in pixels: small enough for the coarsest level
constexpr int kHalfPatch = kPatchSize / 2;  // the border band no patch centre reaches
constexpr int kMinRadius = 1;           // the random search runs while its radius exceeds this
constexpr int kMaxRadius = 5000;        // first radius of the coarsest search (clamped to the target)
constexpr double kRadiusRatio = 0.5;    // each radius of the random search halves
constexpr int kSamplesPerRadius = 1;    // random candidates per radius
constexpr int kFinerIterations = 4;     // search passes of a finer level: its start field is close already
constexpr float kFinerRadius = 10.0f;   // a finer level searches 10 coarsest-level pixels around its start
constexpr float kEdgeThresholdStep = 20.0f;  // the edge threshold grows by this times the level number

// --- The pyramid -----------------------------------------------------------------------
constexpr float kPyramidFactor = 2.0f;  // level-to-level enlargement
constexpr double kCoarsestSide = 64.0;  // the target's smaller side is halved until at most this
constexpr int kMinCoarsestSide = kPatchSize;  // the coarsest images hold at least one patch

// --- Superpixels and the refinement ------------------------------------------------
constexpr int kColourNorm = 200;            // a colour difference of 200 weighs one grid interval
constexpr int kPixelsPerSuperpixel = 100;   // superpixels of about 10 x 10 pixels of the full image,
constexpr int kMinSuperpixels = 30;         // and at least this many at a coarse level
constexpr double kAgreement = 0.6;          // a superpixel stays when more of its votes agree

// --- Reliability ---------------------------------------------------------------------
constexpr int kReliableMask = 230;    // mask values above this are reliable beyond doubt
constexpr double kFewReliable = 0.05; // below this fraction of reliable pixels a run warns
constexpr float kSureCertainty = 0.5f;  // pixels at this certainty or above count as reliable

// --- Region smoothing ----------------------------------------------------------------
constexpr double kSplineRegularization = 50.0;  // weight of the basis points' own rows
constexpr double kBasisSampleRatio = 0.05;      // fraction of control points used as basis points

// --- Densification -------------------------------------------------------------------
constexpr int kSeedMask = 128;       // mask values above this make seeds when their distance is low
constexpr int kSeedGrid = 3;         // seeds on every third column and row, or wider:
constexpr int kMaxSeeds = 32000;     // bounds the interpolation's time and memory on large images
constexpr int kSeedBorder = kHalfPatch;  // seeds lie outside the unmatched border band
constexpr int kNeighbours = 64;      // seeds in each seed's fit (all, if fewer): 48 lost up to 0.4 point
constexpr int kVerifyRounds = 6;     // rounds of verification against the images, at most
constexpr int kCandidateBlock = 3;   // a round's candidates come from one seed per 3 x 3 grid cells: a ninth of the fits
constexpr double kSettled = 0.005;   // a round that makes fewer new seeds (of the grid) is the last

// --- Pictures --------------------------------------------------------------------------
constexpr double kDirectionShade = 50.0;  // the direction picture's steps 0..3 as visible grey levels
constexpr double kErrorShade = 2.0;       // distances 0..127 spread over the 8-bit range

}  // namespace brindle
