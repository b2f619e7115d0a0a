"""The configuration of `--demo`: a USB phone that has not trusted this computer yet and a paired
network device, with a few installed apps."""

DEMO_CONFIG = {
    "devices": [
        {
            "udid": "00008110-001A2B3C4D5E6F01",
            "name": "iPhone",
            "connection": "USB",
            "paired": False,
            "product_type": "iPhone14,5",
            "product_version": "17.2.1",
            "build_version": "21C66",
            "wifi_mac": "3c:22:fb:41:7a:0e",
            "trust": {"pending": 2, "result": "accept"},
            "apps": [
                {"bundle_id": "com.fennick.app", "name": "Fennick"},
                {"bundle_id": "com.hollowquay.client", "name": "Hollowquay", "folders": ["Marrowby/Documents"]},
                {"bundle_id": "com.example.weather", "name": "Weather"},
            ],
            "images": [],
        },
        {
            "udid": "00008030-000C1D2E3F405162",
            "name": "iPad",
            "connection": "Network",
            "ip": "127.0.0.2",
            "address_layout": "ipv4-len",
            "lockdown_tcp": "127.0.0.2:62078",
            "paired": True,
            "product_type": "iPad13,4",
            "product_version": "16.7.2",
            "build_version": "20H115",
            "wifi_mac": "a4:83:e7:12:9c:5b",
            "apps": [
                {"bundle_id": "com.scrivant.editor", "name": "Scrivant"},
                {"bundle_id": "com.example.notes", "name": "Notes Plus"},
            ],
            "images": [{"ImageType": "Developer", "IsMounted": True}],
        },
    ],
}
