#!/usr/bin/env python3
"""Reference surfaces for the tessellation tests, from scipy's B-splines and Bernstein
polynomials rather than our own formulas.

stdin, one value list per line:
  bezier countU countV tessU tessV
  spline countU countV typeU typeV tessU tessV
then countU * countV control points, row by row: x y z u v r g b a nx ny nz.
stdout: one line per tessellated vertex, in output order: x y z u v r g b a nx ny nz
(bezier: patches in row order, each (tessU + 1)(tessV + 1) vertices; normal = dP/du x dP/dv
normalised. spline: the weighted control-point normal, normalised)."""
import sys

import numpy as np
from scipy.interpolate import BPoly, BSpline


def unit(v):
    n = np.linalg.norm(v, axis=-1, keepdims=True)
    return np.where(n > 0, v / np.where(n > 0, n, 1), v)


def bernstein(t, deriv=0):
    """Rows: the four cubic Bernstein basis values (or derivatives) at each t."""
    out = []
    for i in range(4):
        c = np.zeros((4, 1))
        c[i, 0] = 1.0
        p = BPoly(c, [0.0, 1.0])
        out.append((p.derivative(deriv) if deriv else p)(t))
    return np.array(out).T  # len(t) x 4


def bezier(grid, count_u, count_v, tess_u, tess_v):
    us = np.arange(tess_u + 1) / tess_u
    vs = np.arange(tess_v + 1) / tess_v
    bu, bv = bernstein(us), bernstein(vs)
    du, dv = bernstein(us, 1), bernstein(vs, 1)
    rows = []
    for pr in range((count_v - 1) // 3):
        for pc in range((count_u - 1) // 3):
            p = grid[3 * pr:3 * pr + 4, 3 * pc:3 * pc + 4]  # v, u, attribute
            surf = np.einsum('vj,ui,jia->vua', bv, bu, p)
            su = np.einsum('vj,ui,jia->vua', bv, du, p[..., :3])
            sv = np.einsum('vj,ui,jia->vua', dv, bu, p[..., :3])
            n = unit(np.cross(su, sv))
            for a in range(tess_v + 1):
                for b in range(tess_u + 1):
                    s = surf[a, b]
                    rows.append(list(s[:5]) + list(np.clip(np.rint(s[5:9]), 0, 255)) + list(n[a, b]))
    return rows


def knots(count, end_type):
    n = count - 1
    start = [0.0, 0.0, 0.0] if end_type & 1 else [-3.0, -2.0, -1.0]
    end = [n - 2.0] * 3 if end_type & 2 else [n - 1.0, float(n), n + 1.0]
    return np.array(start + list(np.arange(0, n - 1, dtype=float)) + end)


def basis(count, end_type, params):
    spline = BSpline(knots(count, end_type), np.eye(count), 3)
    return spline(params)  # len(params) x count


def spline(grid, count_u, count_v, type_u, type_v, tess_u, tess_v):
    div_s, div_t = (count_u - 3) * tess_u, (count_v - 3) * tess_v
    bu = basis(count_u, type_u, (count_u - 3) * np.arange(div_s + 1) / div_s)
    bv = basis(count_v, type_v, (count_v - 3) * np.arange(div_t + 1) / div_t)
    surf = np.einsum('vj,ui,jia->vua', bv, bu, grid)
    rows = []
    for a in range(div_t + 1):
        for b in range(div_s + 1):
            s = surf[a, b]
            rows.append(list(s[:5]) + list(np.clip(np.rint(s[5:9]), 0, 255)) + list(unit(s[9:12])))
    return rows


def main():
    lines = sys.stdin.read().split('\n')
    head = lines[0].split()
    nums = [int(x) for x in head[1:]]
    count_u, count_v = nums[0], nums[1]
    grid = np.array([[float(x) for x in lines[1 + i].split()] for i in range(count_u * count_v)])
    grid = grid.reshape(count_v, count_u, 12)
    if head[0] == 'bezier':
        rows = bezier(grid, count_u, count_v, nums[2], nums[3])
    else:
        rows = spline(grid, count_u, count_v, *nums[2:6])
    for r in rows:
        print(' '.join('%.9g' % x for x in r))


if __name__ == '__main__':
    main()
