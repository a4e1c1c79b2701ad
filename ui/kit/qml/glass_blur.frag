#version 440
// Glass panel: the backdrop behind the panel blurred with a Gaussian of the given radius in
// both directions, under a tint, inside a rounded rectangle (anti-aliased edge).
layout(location = 0) in vec2 qt_TexCoord0;
layout(location = 0) out vec4 fragColor;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    vec2 texel;     // one pixel of the source, in texture coordinates
    float radius;   // blur radius, pixels
    vec2 panelSize; // the panel, pixels
    float corner;   // corner radius, pixels
    vec4 tint;      // laid over the blur with its own alpha
};
layout(binding = 1) uniform sampler2D source;

void main() {
    // 9 x 9 taps across [-radius, radius], weighted by a Gaussian of sigma radius / 2.
    float sigma = max(radius * 0.5, 0.5);
    float stepPx = radius / 4.0;
    vec4 sum = vec4(0.0);
    float total = 0.0;
    for (int j = -4; j <= 4; ++j) {
        for (int i = -4; i <= 4; ++i) {
            vec2 d = vec2(float(i), float(j)) * stepPx;
            float w = exp(-dot(d, d) / (2.0 * sigma * sigma));
            sum += texture(source, qt_TexCoord0 + d * texel) * w;
            total += w;
        }
    }
    vec4 blurred = sum / total;
    vec3 colour = mix(blurred.rgb, tint.rgb, tint.a);
    vec2 p = qt_TexCoord0 * panelSize - panelSize * 0.5;
    vec2 q = abs(p) - panelSize * 0.5 + vec2(corner);
    float dist = length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - corner;
    float inside = clamp(0.5 - dist, 0.0, 1.0);
    fragColor = vec4(colour, 1.0) * inside * qt_Opacity;
}
