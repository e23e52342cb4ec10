// The little linear algebra the velocity fit needs: symmetric systems of at
// most six unknowns (normal equations) and the eigenvectors of a symmetric
// 3x3 matrix (how well each velocity direction is seen). Sizes this small
// are solved in place on the stack; a general matrix library would add a
// dependency for a few dozen lines.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

namespace halvex::motion {

// A symmetric N x N matrix, row-major, both triangles filled.
template <std::size_t N>
using SymMatrix = std::array<double, N * N>;

// Inverts a symmetric positive definite matrix by Cholesky. Returns false
// (and leaves `inverse` unspecified) when a pivot falls below
// `relative_floor` times the largest diagonal entry: the system is singular
// for practical purposes.
template <std::size_t N>
bool invert_spd(const SymMatrix<N>& a, SymMatrix<N>& inverse, double relative_floor = 1e-12) {
  double largest = 0;
  for (std::size_t i = 0; i < N; ++i) largest = std::fmax(largest, a[i * N + i]);
  if (!(largest > 0)) return false;
  SymMatrix<N> l{};  // lower triangle
  for (std::size_t j = 0; j < N; ++j) {
    double d = a[j * N + j];
    for (std::size_t k = 0; k < j; ++k) d -= l[j * N + k] * l[j * N + k];
    if (!(d > relative_floor * largest)) return false;
    const double ljj = std::sqrt(d);
    l[j * N + j] = ljj;
    for (std::size_t i = j + 1; i < N; ++i) {
      double s = a[i * N + j];
      for (std::size_t k = 0; k < j; ++k) s -= l[i * N + k] * l[j * N + k];
      l[i * N + j] = s / ljj;
    }
  }
  // inverse = L^-T L^-1, column by column of the identity.
  for (std::size_t c = 0; c < N; ++c) {
    std::array<double, N> y{};
    for (std::size_t i = 0; i < N; ++i) {
      double s = i == c ? 1.0 : 0.0;
      for (std::size_t k = 0; k < i; ++k) s -= l[i * N + k] * y[k];
      y[i] = s / l[i * N + i];
    }
    for (std::size_t ii = N; ii-- > 0;) {
      double s = y[ii];
      for (std::size_t k = ii + 1; k < N; ++k) s -= l[k * N + ii] * inverse[k * N + c];
      inverse[ii * N + c] = s / l[ii * N + ii];
    }
  }
  return true;
}

// Eigenvalues (ascending) and unit eigenvectors (vectors[k] belongs to
// values[k]) of a symmetric 3x3 matrix, by cyclic Jacobi rotations.
struct Eigen3 {
  std::array<double, 3> values{};
  std::array<std::array<double, 3>, 3> vectors{};
};

inline Eigen3 symmetric_eigen(const SymMatrix<3>& m) {
  std::array<std::array<double, 3>, 3> a{};
  std::array<std::array<double, 3>, 3> v{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) a[i][j] = m[i * 3 + j];
    v[i][i] = 1;
  }
  for (int sweep = 0; sweep < 50; ++sweep) {
    const double off = std::fabs(a[0][1]) + std::fabs(a[0][2]) + std::fabs(a[1][2]);
    const double scale = std::fabs(a[0][0]) + std::fabs(a[1][1]) + std::fabs(a[2][2]);
    if (off <= 1e-300 || off <= 1e-18 * scale) break;
    for (std::size_t p = 0; p < 2; ++p) {
      for (std::size_t q = p + 1; q < 3; ++q) {
        if (a[p][q] == 0) continue;
        const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1);
        const double s = t * c;
        for (std::size_t k = 0; k < 3; ++k) {  // columns p, q
          const double akp = a[k][p];
          const double akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        for (std::size_t k = 0; k < 3; ++k) {  // rows p, q
          const double apk = a[p][k];
          const double aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
        for (std::size_t k = 0; k < 3; ++k) {
          const double vkp = v[k][p];
          const double vkq = v[k][q];
          v[k][p] = c * vkp - s * vkq;
          v[k][q] = s * vkp + c * vkq;
        }
      }
    }
  }
  Eigen3 out;
  std::array<std::size_t, 3> order{0, 1, 2};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = i + 1; j < 3; ++j) {
      if (a[order[j]][order[j]] < a[order[i]][order[i]]) std::swap(order[i], order[j]);
    }
  }
  for (std::size_t k = 0; k < 3; ++k) {
    out.values[k] = a[order[k]][order[k]];
    for (std::size_t i = 0; i < 3; ++i) out.vectors[k][i] = v[i][order[k]];
  }
  return out;
}

// Eigenvalues (ascending) and unit eigenvectors (vectors[k] belongs to
// values[k]) of a symmetric N x N matrix, by cyclic Jacobi rotations: for
// the joint systems of several sensors (six unknowns), where a direction
// the data cannot see must be found rather than trip a Cholesky pivot.
template <std::size_t N>
struct EigenN {
  std::array<double, N> values{};
  std::array<std::array<double, N>, N> vectors{};
};

template <std::size_t N>
EigenN<N> symmetric_eigen_n(const SymMatrix<N>& m) {
  std::array<std::array<double, N>, N> a{};
  std::array<std::array<double, N>, N> v{};
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < N; ++j) a[i][j] = m[i * N + j];
    v[i][i] = 1;
  }
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0;
    double scale = 0;
    for (std::size_t p = 0; p < N; ++p) {
      scale += std::fabs(a[p][p]);
      for (std::size_t q = p + 1; q < N; ++q) off += std::fabs(a[p][q]);
    }
    if (off <= 1e-300 || off <= 1e-18 * scale) break;
    for (std::size_t p = 0; p + 1 < N; ++p) {
      for (std::size_t q = p + 1; q < N; ++q) {
        if (a[p][q] == 0) continue;
        const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1);
        const double s = t * c;
        for (std::size_t k = 0; k < N; ++k) {
          const double akp = a[k][p];
          const double akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        for (std::size_t k = 0; k < N; ++k) {
          const double apk = a[p][k];
          const double aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
        for (std::size_t k = 0; k < N; ++k) {
          const double vkp = v[k][p];
          const double vkq = v[k][q];
          v[k][p] = c * vkp - s * vkq;
          v[k][q] = s * vkp + c * vkq;
        }
      }
    }
  }
  std::array<std::size_t, N> order{};
  for (std::size_t i = 0; i < N; ++i) order[i] = i;
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (a[order[j]][order[j]] < a[order[i]][order[i]]) std::swap(order[i], order[j]);
    }
  }
  EigenN<N> out;
  for (std::size_t k = 0; k < N; ++k) {
    out.values[k] = a[order[k]][order[k]];
    for (std::size_t i = 0; i < N; ++i) out.vectors[k][i] = v[i][order[k]];
  }
  return out;
}

// The inverse of a symmetric positive semi-definite matrix through its
// eigen-decomposition, each eigenvalue taken as at least `floor`: a
// direction without information gets variance 1/floor instead of a failure.
template <std::size_t N>
SymMatrix<N> floored_inverse(const SymMatrix<N>& m, double floor) {
  const EigenN<N> e = symmetric_eigen_n<N>(m);
  SymMatrix<N> inverse{};
  for (std::size_t k = 0; k < N; ++k) {
    const double w = 1 / std::fmax(e.values[k], floor);
    for (std::size_t i = 0; i < N; ++i) {
      for (std::size_t j = 0; j < N; ++j) inverse[i * N + j] += w * e.vectors[k][i] * e.vectors[k][j];
    }
  }
  return inverse;
}

}  // namespace halvex::motion
