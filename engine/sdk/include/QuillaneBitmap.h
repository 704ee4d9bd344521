/* Pictures crossing the engine's interface: the T_Bitmap record and the QuillaneFormat pixel
 * format codes. Plain C. The caller owns the record and the pixel memory. */
#ifndef QUILLANE_BITMAP_H
#define QUILLANE_BITMAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Pixel format codes (T_Bitmap.Format). Bytes per pixel of plane 0 in brackets; the channel
 * order is the order in memory. */
enum QuillaneFormat {
    QuillaneFormat_BGRX_8 = 1,       /* [4] B, G, R, X (or alpha) */
    QuillaneFormat_BGR_8 = 2,        /* [3] B, G, R */
    QuillaneFormat_ARGB_8 = 3,       /* [4] alpha, R, G, B */
    QuillaneFormat_Packed16 = 4,     /* [2] copied by CopyBitmap only */
    QuillaneFormat_YUYV422_8 = 5,    /* [2] packed 4:2:2 */
    QuillaneFormat_VUYA_8 = 6,       /* [4] V, U, Y, alpha */
    QuillaneFormat_AYUV_8 = 7,       /* [4] alpha, Y, U, V */
    QuillaneFormat_BGR_16 = 8,       /* [6] */
    QuillaneFormat_BGRA_16 = 9,      /* [8] */
    QuillaneFormat_BGRA_F32 = 10,    /* [16] */
    QuillaneFormat_ARGB_16 = 11,     /* [8] */
    QuillaneFormat_Packed128 = 12,   /* [16] copied by CopyBitmap only */
    QuillaneFormat_AYUV_16 = 13,     /* [8] */
    QuillaneFormat_AYUV_F32 = 14,    /* [16] */
    QuillaneFormat_VUYA_16 = 15,     /* [8] */
    QuillaneFormat_VUYA_F32 = 16,    /* [16] */
    QuillaneFormat_Gray_8 = 17,      /* [1] */
    QuillaneFormat_Gray_16 = 18,     /* [2] */
    QuillaneFormat_Gray_F32 = 19,    /* [4] */
    QuillaneFormat_VUY_8 = 20,       /* [3] V, U, Y */
    QuillaneFormat_VUY_16 = 21,      /* [6] */
    QuillaneFormat_VUY_F32 = 22,     /* [12] */
    QuillaneFormat_YUV420P = 23,     /* planar 4:2:0; the engine reads plane 0 (luma, [1]) only */
    QuillaneFormat_YUYV422_10 = 24   /* [2] 10-bit samples in 16-bit words */
};

/* One memory plane (16 bytes). */
typedef struct T_BitmapPlane {
    int32_t Pitch;   /* signed bytes from one row to the next; negative for a bottom-up picture;
                        0 means rows packed without gaps where a function says so */
    int32_t Reserved;
    void* Data;      /* first byte of the top row */
} T_BitmapPlane;

/* A picture (80 bytes). Plane 0 holds the picture; planes 1-3 are carried but not read. */
typedef struct T_Bitmap {
    int32_t Width;       /* pixels per row */
    int32_t Height;      /* rows */
    float PixelAspect;   /* width of a pixel over its height */
    int32_t Format;      /* enum QuillaneFormat */
    T_BitmapPlane Plane[4];
} T_Bitmap;

#ifdef __cplusplus
}
#endif

#endif /* QUILLANE_BITMAP_H */
