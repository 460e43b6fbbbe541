import cv2
import numpy as np

import brindle

source = cv2.imread("demo-pair/source.png")
target = cv2.imread("demo-pair/target.png")
result = brindle.match(source, target, seed=1)
print(result)
print(f"valid pixels: {result.valid.mean():.1%}")
print(f"median scale: {np.nanmedian(result.scale):.2f}")  # the target is the source scaled by 1.25
cv2.imwrite("demo-pair/summary.png", result.summary())  # the run at a glance
