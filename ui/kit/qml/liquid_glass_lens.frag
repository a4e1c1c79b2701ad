#version 440
// Liquid-glass lens: refracts and slightly brightens the backdrop inside a rounded
// rectangle, strongest in a band along its edge. Uniforms (physical pixels):
//   0,1 backdrop size; 2,3 view centre; 4,5 half width/height; 6 corner radius;
//   7 strength [0,1]; 8 edge band; 9 scale F; 10 parameter p.
// Compiled to liquid_glass_lens.frag.qsb with Qt's qsb tool where the build has it.
layout(location = 0) in vec2 qt_TexCoord0;
layout(location = 0) out vec4 fragColor;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    float u[11];
};
layout(binding = 1) uniform sampler2D backdrop;

float roundedBoxSdf(vec2 p, vec2 halfSize, float r) {
    vec2 q = abs(p) - halfSize + vec2(r);
    return length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - r;
}

void main() {
    vec2 size = vec2(u[0], u[1]);
    vec2 frag = qt_TexCoord0 * size;
    vec2 p = frag - vec2(u[2], u[3]);
    float d = roundedBoxSdf(p, vec2(u[4], u[5]), u[6]);
    if (d > 0.0) {
        fragColor = texture(backdrop, qt_TexCoord0) * qt_Opacity;
        return;
    }
    float band = max(u[8], 1.0);
    float edge = clamp(1.0 + d / band, 0.0, 1.0);   // 1 at the rim, 0 inside the band
    vec2 dir = normalize(p + vec2(1e-4));
    float bend = edge * edge * u[7] * band * mix(0.35, 1.0, u[10]);
    vec2 uv = (frag - dir * bend) / size;
    vec4 c = texture(backdrop, uv);
    c.rgb += vec3(0.06 * u[7] * (1.0 - edge * 0.5));
    fragColor = c * qt_Opacity;
}
