// The five effects' block functions, one per slot, in chain order.
#pragma once

struct Eng;

void drive_block(Eng *g, float *L, float *R, int n, int key);
void mod_block(Eng *g, float *L, float *R, int n, int key);
void delay_block(Eng *g, float *L, float *R, int n, int key);
void reverb_block(Eng *g, float *L, float *R, int n, int key);
void eq_block(Eng *g, float *L, float *R, int n, int key);
