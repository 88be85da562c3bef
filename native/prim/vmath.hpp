// Sine, cosine and hyperbolic tangent over arrays, several values per instruction, with the
// C library's single-precision results bit for bit (glibc's sinf, cosf and sincosf, and the
// fdlibm tanhf it carries, as x86 builds them, on every processor): the same operations in
// the same order, lane by lane. NaN and infinities give what the library gives; angles of 120
// radians or more take the library call.
#pragma once

// s[i] = sin(x[i]), c[i] = cos(x[i]); s and c must not overlap x.
void v_sincos(const float *x, float *s, float *c, int n);

// s[i] = sin(x[i]); s must not overlap x.
void v_sin(const float *x, float *s, int n);

// y[i] = tanh(x[i]); y may be x.
void v_tanh(const float *x, float *y, int n);

// One value through the same evaluation as the arrays: for a constant that must cancel exactly
// against array results (tanh of a bias subtracted after the shaper).
float v_tanh1(float x);
