// Sine, cosine and hyperbolic tangent over arrays, four or eight values per step. Each value is
// evaluated in double precision and rounded once to float, so a result is the correctly rounded
// value but for rare near-halfway cases, where it is off by one ulp: within an ulp of the C
// library's single-precision functions (which are themselves near-correctly rounded for sin and
// cos, and within a couple of ulps for tanh). NaN in gives NaN out; infinities and huge angles
// take the C library's own path.
#pragma once

// s[i] = sin(x[i]), c[i] = cos(x[i]); s and c must not overlap x.
void v_sincos(const float *x, float *s, float *c, int n);

// s[i] = sin(x[i]); s must not overlap x.
void v_sin(const float *x, float *s, int n);

// y[i] = tanh(x[i]); y may be x.
void v_tanh(const float *x, float *y, int n);

// One value through the same evaluation as the arrays: for constants that must cancel exactly
// against array results (tanh of a bias subtracted after the shaper).
float v_tanh1(float x);
