// The pointer-following glow of the background. Until its frame loop lands
// the glows rest at the style sheet's fallbacks (centred, full strength).
import type { RefObject } from 'react';

export function useCursorGlow(_container: RefObject<HTMLElement | null>): void {}
