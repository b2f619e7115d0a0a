// What the renderer asks of the graphics driver, never more than the adapter offers.
#pragma once

namespace tallowick::ui {

struct DeviceLimits {
  // Maxima.
  int max_texture_dimension_2d = 0;
  int max_texture_image_units = 0;
  int max_vertex_attributes = 0;
  int max_uniform_block_size = 0;
  int max_viewport_width = 0;
  int max_viewport_height = 0;
  // Minimum alignment of uniform-buffer offsets.
  int min_uniform_buffer_offset_alignment = 0;

  bool operator==(const DeviceLimits&) const = default;
};

struct DeviceRequest {
  int gl_major = 3;
  int gl_minor = 3;
  bool core_profile = true;
  DeviceLimits required_limits;

  bool operator==(const DeviceRequest&) const = default;
};

// The renderer's own request: an OpenGL 3.3 core context and the limits it was written for.
DeviceRequest default_device_request();

// The default request with every required limit replaced by the worse of it and the adapter's: the smaller maximum,
// the larger minimum alignment. Everything else stays as the default made it.
DeviceRequest limit_device_request(const DeviceLimits& adapter);

// The limits of the current OpenGL context.
DeviceLimits read_adapter_limits();

}  // namespace tallowick::ui
