@0xc3886f9ab55c45ac;
# One measured point. The ten 32-bit fields come first so that the 16-bit
# drop reason lands at byte 40, after them.
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("halvex::schema");

enum DropReason {
  unknown @0;
  success @1;
  invalidMeasurement @2;
  reason3 @3;
  invalidPeakZeroNme @4;
  reason5 @5;
  reason6 @6;
  reason7 @7;
  reason8 @8;
  invalidInterpolation @9;
  reason10 @10;
  reason11 @11;
  azimuthBoundsExceeded @12;
  elevationBoundsExceeded @13;
  invalidPeakSnrThreshold @14;
  reason15 @15;
  spatialOutlierRejection @16;
  reason17 @17;
  reason18 @18;
  reason19 @19;
  timestampMismatch @20;
  otherReason @21;
}

struct PointData {
  nanosecsSinceFrame @0 :Int32;
  pointIndex @1 :UInt32;
  x @2 :Float32;
  y @3 :Float32;
  z @4 :Float32;
  radialVel @5 :Float32;
  snrLinear @6 :Float32;
  calibratedReflectance @7 :Float32;
  noiseMeanEstimate @8 :Float32;
  minRampSnr @9 :Float32;
  dropReason @10 :DropReason;
}
