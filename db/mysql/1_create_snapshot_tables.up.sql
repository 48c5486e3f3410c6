-- The five snapshot tables. JSON text columns keep every byte as written
-- (utf8mb4, binary collation where the text is compared).
CREATE TABLE IF NOT EXISTS `resource_summaries` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `cluster` varchar(64) NOT NULL,
  `namespace_num` int NOT NULL,
  `node` varchar(64) NOT NULL,
  `pod` varchar(64) NOT NULL,
  `cluster_list` longtext NOT NULL,
  `update_at` datetime(6) NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_resource_summaries_update_at` (`update_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `pod_summaries` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `cluster_view` longtext NULL,
  `namespace_view` longtext NULL,
  `pod_view` longtext NULL,
  `update_at` datetime(6) NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_pod_summaries_update_at` (`update_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `alert_summaries` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `count` varchar(64) NOT NULL,
  `messages` longtext CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `update_at` datetime(6) NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_alert_summaries_update_at` (`update_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `product_lists` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `product` varchar(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `update_at` datetime(6) NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_product_lists_update_at` (`update_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `usages` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `usage` longtext NOT NULL,
  `usage_range` longtext NOT NULL,
  `update_at` datetime(6) NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_usages_update_at` (`update_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
