// Tells a rolling shutter from parallax by how frame pairs shear: a sensor read row by row shears
// each pair by the change of the camera's motion (two frames read during different motions skew
// differently), parallax by the motion itself. Least squares of the shear on the motion and on
// its change, two regressors without an intercept.
#pragma once

#include <cstdint>

namespace Orvane::Quillane {

class CShearRegression {
public:
    // One row: a pair's motion along one axis, that motion's change between pairs (from the pair
    // before, or across the pairs around), and the pair's shear along the same axis.
    void Add(double motion, double change, double shear);

    struct Fit {
        double motion = 0.0;       // coefficient of the motion
        double change = 0.0;       // coefficient of the change
        double changeError = 0.0;  // standard error of the change's coefficient
    };
    // False with fewer than minRows rows, or when motion and change do not vary independently.
    bool Solve(int32_t minRows, Fit* fit) const;

private:
    double vv_ = 0.0, vc_ = 0.0, cc_ = 0.0, vs_ = 0.0, cs_ = 0.0, ss_ = 0.0;
    int32_t rows_ = 0;
};

}  // namespace Orvane::Quillane
